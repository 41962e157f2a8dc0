/*
 * Turns the TOML text of a datasheet into a Datasheet, or throws an InputError that names the file
 * and line. Text is parsed into a toml++ tree, then one reader per section walks its table and
 * fills its part of the result. They share a Reader, which holds the file name and does the checks
 * on numbers, points, keys and tolerances. Each table's keys are checked before its values, so a
 * misspelt key is reported and not silently ignored. The first error ends the reading, and no
 * partial Datasheet is returned.
 */
#include "datasheet.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace fit {

namespace {

// Longest piece of the file's own text that an error message repeats, in bytes.
constexpr std::size_t kQuoteBytes = 32;

// Text of up to 32 bytes is shown whole; a 40-byte key becomes its first 32 bytes, then "..." and
// "(40 bytes)".
std::string quoted(std::string_view text) {
    if (text.size() <= kQuoteBytes) return fmt::format("'{}'", text);
    return fmt::format("'{}...' ({} bytes)", text.substr(0, kQuoteBytes), text.size());
}

enum class Sign { Positive, NonNegative, Any };

// Reads the values of one file, each error at the line of its node.
class Reader {
public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Never returns, and the callers rely on it: they dereference a pointer or optional right
    // after the check that calls this. It must go on throwing.
    [[noreturn]] void fail(const toml::node& at, const std::string& message) const {
        throw InputError(fmt::format("{}:{}: {}", file_, at.source().begin.line, message));
    }

    // Looks at the keys of this one table only; a nested table, such as a tolerance by figure,
    // needs a call of its own.
    void only_keys(const toml::table& t, std::initializer_list<std::string_view> keys) const {
        for (const auto& [key, node] : t) {
            bool known = false;
            for (std::string_view k : keys) known = known || key.str() == k;
            if (!known) fail(node, "unknown key " + quoted(key.str()));
        }
    }

    double number(const toml::node& n, std::string_view what, Sign sign) const {
        const auto v = n.value<double>();
        // The type test lets integers through beside floats, so 600 is as good as 600.0, and
        // refuses any other type that value<double> might convert.
        if (!v || !(n.is_floating_point() || n.is_integer())) fail(n, fmt::format("{} must be a number", what));
        // TOML can write inf and nan. This test must stand before the sign tests, because every
        // comparison with nan is false and nan would pass them.
        if (!std::isfinite(*v)) fail(n, fmt::format("{} must be finite", what));
        if (sign == Sign::Positive && *v <= 0) fail(n, fmt::format("{} must be above 0", what));
        if (sign == Sign::NonNegative && *v < 0) fail(n, fmt::format("{} must not be negative", what));
        return *v;
    }

    // Only a missing key gives nullopt; a key that is present with a bad value fails in number().
    std::optional<double> optional_number(const toml::table& t, std::string_view key, Sign sign) const {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        return number(*n, quoted(key), sign);
    }

    // In degrees Celsius, 25 where the table has no 'tj'. Absolute zero itself is refused too.
    double temperature(const toml::table& t) const {
        const toml::node* n = t.get("tj");
        if (!n) return 25.0;
        const double tj = number(*n, "'tj'", Sign::Any);
        if (tj <= -273.15) fail(*n, "'tj' must be above -273.15 C");
        return tj;
    }

    std::vector<Point> points(const toml::node& n, std::string_view what) const {
        const toml::array* list = n.as_array();
        if (!list) fail(n, fmt::format("{} must be an array of [x, y] pairs", what));
        std::vector<Point> out;
        for (const toml::node& item : *list) {
            const toml::array* pair = item.as_array();
            if (!pair || pair->size() != 2) fail(item, fmt::format("each of {} must be a pair [x, y]", what));
            // Both coordinates must be above 0, so a point at zero current, voltage or time is
            // refused.
            out.push_back({number(*pair->get(0), what, Sign::Positive), number(*pair->get(1), what, Sign::Positive)});
        }
        // Since an empty list fails here, an empty vector elsewhere can only mean that the key was
        // absent.
        if (out.empty()) fail(n, fmt::format("{} holds no point", what));
        return out;
    }

    const toml::table& table(const toml::node& n, std::string_view what) const {
        if (!n.is_table()) fail(n, fmt::format("{} must be a table", what));
        return *n.as_table();
    }

    // A section's tolerance: one number for all of its figures, or a table
    // by figure key; the default tolerance where neither is given.
    double tolerance(const toml::table& section, Figure f, std::initializer_list<std::string_view> figures) const {
        const toml::node* n = section.get("tolerance");
        const FigureInfo& info = figure_info(f);
        if (!n) return info.tolerance;
        if (!n->is_table()) return number(*n, "'tolerance'", Sign::Positive);
        const toml::table& by_figure = *n->as_table();
        // A table may name any figure of its section, but no other. With { qrr = 0.1 } in a
        // recovery test, qrr gets 0.1 and trr falls back to its default from figure_info.
        only_keys(by_figure, figures);
        return optional_number(by_figure, info.key, Sign::Positive).value_or(info.tolerance);
    }

    const std::string& file() const { return file_; }

private:
    std::string file_;
};

// Calls each for the tables in file order. The array-of-tables test is what makes the as_table()
// dereference in the loop valid.
template <typename Each>
void each_table(const Reader& r, const toml::node& n, std::string_view what, const Each& each) {
    const toml::array* list = n.as_array();
    if (!list || !list->is_array_of_tables()) r.fail(n, fmt::format("{} must be an array of tables ([[{}]])", what, what));
    for (const toml::node& item : *list) each(*item.as_table());
}

ForwardTable read_forward(const Reader& r, const toml::table& t) {
    r.only_keys(t, {"tj", "points", "tolerance"});
    ForwardTable f;
    f.tj = r.temperature(t);
    const toml::node* points = t.get("points");
    if (!points) r.fail(t, "[[forward]] needs its 'points'");
    f.points = r.points(*points, "'points'");
    f.tolerance = r.tolerance(t, Figure::Vf, {"vf"});
    return f;
}

CapacitanceSection read_capacitance(const Reader& r, const toml::table& t) {
    r.only_keys(t, {"points", "tolerance"});
    const toml::node* points = t.get("points");
    if (!points) r.fail(t, "[capacitance] needs its 'points'");
    return {r.points(*points, "'points'"), r.tolerance(t, Figure::Cj, {"cj"})};
}

// The tolerance is looked up only when the figure has a value; figures lists all the keys that the
// section's tolerance table may hold, not just this one's.
std::optional<Target> target(const Reader& r, const toml::table& t, Figure f,
                             std::initializer_list<std::string_view> figures) {
    const auto v = r.optional_number(t, figure_info(f).key, Sign::Positive);
    if (!v) return std::nullopt;
    return Target{*v, r.tolerance(t, f, figures)};
}

// Reads a rule given as a string: a missing key yields the fallback, while a text for which parse
// returns nothing is an error and does not fall back.
template <typename Rule>
Rule rule(const Reader& r, const toml::table& t, std::string_view key, Rule fallback,
          std::optional<Rule> (*parse)(std::string_view)) {
    const toml::node* n = t.get(key);
    if (!n) return fallback;
    const auto text = n->value<std::string>();
    if (!text) r.fail(*n, fmt::format("'{}' must be a string", key));
    const auto parsed = parse(*text);
    if (!parsed) r.fail(*n, fmt::format("unknown {} {}", key, quoted(*text)));
    return *parsed;
}

RecoveryTest read_recovery(const Reader& r, const toml::table& t) {
    r.only_keys(t, {"if", "didt", "vr", "tj", "qrr", "irrm", "trr", "softness", "trr_rule", "qrr_rule", "tolerance"});
    RecoveryTest test;
    // These three keys are checked first because the condition below dereferences their optionals
    // unconditionally.
    for (std::string_view key : {"if", "didt", "vr"}) {
        if (!t.get(key)) r.fail(t, fmt::format("[[recovery]] needs its '{}'", key));
    }
    test.condition = {*r.optional_number(t, "if", Sign::Positive), *r.optional_number(t, "didt", Sign::Positive),
                      *r.optional_number(t, "vr", Sign::Positive), r.temperature(t)};
    const std::initializer_list<std::string_view> figures = {"qrr", "irrm", "trr", "softness"};
    test.qrr = target(r, t, Figure::Qrr, figures);
    test.irrm = target(r, t, Figure::Irrm, figures);
    test.trr = target(r, t, Figure::Trr, figures);
    test.softness = target(r, t, Figure::Softness, figures);
    // A test that states only its condition gives nothing to compare with, so at least one figure
    // is required.
    if (!test.qrr && !test.irrm && !test.trr && !test.softness) r.fail(t, "[[recovery]] gives none of qrr, irrm, trr, softness");
    test.trr_rule = rule<TrrRule>(r, t, "trr_rule", TrrRule{}, parse_trr_rule);
    test.qrr_rule = rule<QrrRule>(r, t, "qrr_rule", QrrRule::Integral, parse_qrr_rule);
    return test;
}

ThermalSection read_thermal(const Reader& r, const toml::table& t) {
    r.only_keys(t, {"rth_jc", "zth_jc", "tolerance"});
    ThermalSection th;
    // Both keys are listed here and for zth_jc below, since the two figures share one 'tolerance'
    // entry: a plain number applies to both.
    th.rth_jc = target(r, t, Figure::RthJc, {"rth_jc", "zth_jc"});
    if (const toml::node* z = t.get("zth_jc")) th.zth_jc = r.points(*z, "'zth_jc'");
    th.zth_tolerance = r.tolerance(t, Figure::ZthJc, {"rth_jc", "zth_jc"});
    if (!th.rth_jc && th.zth_jc.empty()) r.fail(t, "[thermal] gives neither rth_jc nor zth_jc");
    // Times must rise strictly: 1e-3, 1e-2, 1e-2 fails at k = 2. A single point passes, as the
    // loop starts at 1. The error carries the line of the whole list.
    for (std::size_t k = 1; k < th.zth_jc.size(); ++k) {
        if (th.zth_jc[k].x <= th.zth_jc[k - 1].x) r.fail(*t.get("zth_jc"), "the times of 'zth_jc' must rise");
    }
    return th;
}

// A stray inductance of 0 is accepted, a 'vrrm' of 0 is not; either stays empty when absent.
void read_package(const Reader& r, const toml::table& t, Datasheet& d) {
    r.only_keys(t, {"stray_l", "vrrm"});
    d.stray_l = r.optional_number(t, "stray_l", Sign::NonNegative);
    d.vrrm = r.optional_number(t, "vrrm", Sign::Positive);
}

std::string model_name(const Reader& r, const toml::node& n) {
    const auto name = n.value<std::string>();
    if (!name) r.fail(n, "'name' must be a string");
    const bool fits = !name->empty() && name->size() <= 64 &&
                      name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                          std::string::npos;
    if (!fits) r.fail(n, "'name' must be 1 to 64 letters, digits, '_' or '-': " + quoted(*name));
    return *name;
}

// forward and recovery may be repeated and are appended in file order; the other sections are
// single tables. An absent section leaves its member of d as it was.
void read_sections(const Reader& r, const toml::table& root, Datasheet& d) {
    r.only_keys(root, {"name", "forward", "capacitance", "recovery", "thermal", "package"});
    if (const toml::node* n = root.get("name")) d.name = model_name(r, *n);
    if (const toml::node* n = root.get("forward")) each_table(r, *n, "forward", [&](const toml::table& t) { d.forward.push_back(read_forward(r, t)); });
    if (const toml::node* n = root.get("capacitance")) d.capacitance = read_capacitance(r, r.table(*n, "capacitance"));
    if (const toml::node* n = root.get("recovery")) each_table(r, *n, "recovery", [&](const toml::table& t) { d.recovery.push_back(read_recovery(r, t)); });
    if (const toml::node* n = root.get("thermal")) d.thermal = read_thermal(r, r.table(*n, "thermal"));
    if (const toml::node* n = root.get("package")) read_package(r, r.table(*n, "package"), d);
}

}  // namespace

Datasheet parse_datasheet(const std::string& text, const std::string& file) {
    toml::table root;
    try {
        // The parser's own exception is turned into InputError, so callers meet one error type for
        // bad syntax and bad values alike. Its description is cut to 60 bytes.
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        std::string description(e.description());
        if (description.size() > 60) description = description.substr(0, 60) + "...";
        throw InputError(fmt::format("{}:{}: malformed TOML: {}", file, e.source().begin.line, description));
    }
    const Reader r(file);
    Datasheet d;
    d.file = file;
    read_sections(r, root, d);
    if (d.forward.empty() && !d.capacitance && d.recovery.empty() && !d.thermal)
        throw InputError(fmt::format("{}:1: no figure: give at least one of [[forward]], [capacitance], [[recovery]], [thermal]", file));
    return d;
}

Datasheet read_datasheet(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Catches a file that does not open or fails while being read. An empty file gets past this,
    // because the insertion that copies nothing marks text as failed and not in; it then ends in
    // the "no figure" error.
    if (!in || in.bad()) throw InputError(path + ": cannot be read");
    return parse_datasheet(text.str(), path);
}

}  // namespace fit
