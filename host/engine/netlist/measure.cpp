// .meas tran|dc|ac NAME followed by one of the forms
//   AVG|RMS|MIN|MAX|PP|INTEG expr [FROM=x] [TO=x]
//   FIND expr AT=x
//   FIND expr WHEN expr=level [crossing options]
//   WHEN expr=level [crossing options]
//   TRIG expr VAL=level [crossing options] | TRIG AT=x, then TARG likewise
//   PARAM='expression over earlier measurements'
// where the crossing options are RISE=|FALL=|CROSS=n (or LAST), TD=x and,
// for WHEN, FROM=x and TO=x.
#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "engine/expression.h"
#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

using Kind = Measurement::Kind;

struct StatisticName {
    std::string_view word;
    Kind kind;
};

// The words are in upper case because read_form compares them with the form in upper case.
constexpr StatisticName kStatistics[] = {
    {"AVG", Kind::Avg}, {"RMS", Kind::Rms}, {"MIN", Kind::Min},
    {"MAX", Kind::Max}, {"PP", Kind::Pp},   {"INTEG", Kind::Integ},
};

constexpr const char* kUsage =
    ".meas needs: tran|dc|ac NAME, then AVG|RMS|MIN|MAX|PP|INTEG expr, FIND expr AT=x, FIND expr WHEN expr=level, "
    "WHEN expr=level, TRIG ... TARG ... or PARAM='expression'";

// The tokens of one .meas line with the place to report.
struct MeasLine {
    // These two only refer to the statement's tokens and location, so a MeasLine must not outlive
    // the statement it was made from.
    const Tokens& t;
    const SourceLocation& where;
    int line;
    std::string name;

    // Returns the error instead of throwing it, so that the callers' own `throw` shows where a
    // path ends.
    SimError error(const std::string& message) const {
        return SimError(where, fmt::format(".meas {}: {}", name, message));
    }
    // Checks against the whole line, not against the part a caller works on; read_trigger has to
    // test its own end first.
    const std::string& token(std::size_t i, const char* what) const {
        if (i >= t.size()) throw error(fmt::format("{} is missing", what));
        return t[i];
    }
    Probe probe(std::size_t i) const {
        Probe p = parse_probe(token(i, "the measured quantity"), where);
        p.line = line;
        return p;
    }
    double number(const std::string& text, const std::string& what) const {
        return number_at(text, where, fmt::format(".meas {} {}", name, what));
    }
};

// KEY=value options from tokens[first] to tokens[last), each at most once
// and each one of `allowed`.
std::map<std::string, std::string> options(const MeasLine& m, std::size_t first, std::size_t last,
                                           std::initializer_list<std::string_view> allowed) {
    // The part is copied because assignments() reads to the end of its tokens; without a cut, the
    // options of TRIG would run on into TARG. The min() turns a start beyond `last` into an empty
    // part instead of a reversed range.
    const Tokens part(m.t.begin() + static_cast<std::ptrdiff_t>(std::min(first, last)),
                      m.t.begin() + static_cast<std::ptrdiff_t>(last));
    std::map<std::string, std::string> out;
    for (auto& [key, value] : assignments(part, 0, m.where, ".meas " + m.name)) {
        // Keys arrive in upper case from assignments(), so the words in `allowed` must be written
        // that way.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw m.error(fmt::format("{}= does not belong here", excerpt(key)));
        }
        if (!out.emplace(key, value).second) throw m.error(fmt::format("{}= given twice", key));
    }
    return out;
}

void read_window(const MeasLine& m, const std::map<std::string, std::string>& o, Measurement& into) {
    if (const auto it = o.find("FROM"); it != o.end()) into.from = m.number(it->second, "FROM");
    if (const auto it = o.find("TO"); it != o.end()) into.to = m.number(it->second, "TO");
    // Checked only when both ends are given. Equal ends are refused, and the negated form refuses
    // a NaN as well.
    if (into.from && into.to && !(*into.from < *into.to)) throw m.error("FROM must lie below TO");
}

// RISE=, FALL= or CROSS= (at most one; CROSS=1 without) and TD=.
void read_edge(const MeasLine& m, const std::map<std::string, std::string>& o, Crossing& c) {
    static constexpr std::pair<std::string_view, Crossing::Edge> kEdges[] = {
        {"RISE", Crossing::Edge::Rise}, {"FALL", Crossing::Edge::Fall}, {"CROSS", Crossing::Edge::Cross}};
    // Counted over the whole loop and judged after it, as a second keyword would just overwrite
    // the edge and count of the first.
    int given = 0;
    for (const auto& [word, edge] : kEdges) {
        const auto it = o.find(std::string(word));
        if (it == o.end()) continue;
        ++given;
        c.edge = edge;
        if (to_upper(it->second) == "LAST") {
            // Zero stands for LAST; it cannot clash with a written count, as those start at 1.
            c.count = 0;
            continue;
        }
        const double n = m.number(it->second, std::string(word));
        // The range is tested before the cast below, since converting a double that does not fit
        // an int is undefined. The negated form also refuses a NaN, and floor() refuses 2.5.
        if (!(n >= 1.0 && n <= 1e9) || n != std::floor(n)) {
            throw m.error(fmt::format("{}= takes a whole number from 1 or LAST", word));
        }
        c.count = static_cast<int>(n);
    }
    if (given > 1) throw m.error("give one of RISE=, FALL= and CROSS=");
    if (const auto it = o.find("TD"); it != o.end()) c.delay = m.number(it->second, "TD");
}

// `expr=level [options]` from tokens[i] on, up to `last`.
void read_when(const MeasLine& m, std::size_t i, std::size_t last, Measurement& into) {
    into.when.probe = m.probe(i);
    // Keeps t[i + 1] and t[i + 2] within the part. In "WHEN V(out)=2.5 RISE=1" the probe is t[4],
    // the level t[6], and the options start at t[7].
    if (i + 2 >= last || m.t[i + 1] != "=") throw m.error("WHEN needs expr=level");
    into.when.level = m.number(m.t[i + 2], "WHEN level");
    const auto o = options(m, i + 3, last, {"RISE", "FALL", "CROSS", "TD", "FROM", "TO"});
    read_edge(m, o, into.when);
    read_window(m, o, into);
}

// `AT=x` or `expr VAL=level [options]` of TRIG or TARG, tokens[i] to `last`.
Crossing read_trigger(const MeasLine& m, std::size_t i, std::size_t last, const char* what) {
    Crossing c;
    if (i < last && to_upper(m.t[i]) == "AT") {
        const auto o = options(m, i, last, {"AT"});
        // at() cannot miss: options() starts at the AT token itself, so it either returns that key
        // or has thrown.
        c.at = m.number(o.at("AT"), std::string(what) + " AT");
        return c;
    }
    // Must come before m.probe(i), which knows only the end of the line: with nothing between TRIG
    // and TARG it would take the word TARG as the probe.
    if (i >= last) throw m.error(fmt::format("{} needs expr VAL=level or AT=x", what));
    c.probe = m.probe(i);
    // Unlike the level of WHEN, VAL is an option like the others and may stand anywhere among
    // them.
    const auto o = options(m, i + 1, last, {"VAL", "RISE", "FALL", "CROSS", "TD"});
    const auto val = o.find("VAL");
    if (val == o.end()) throw m.error(fmt::format("{} needs VAL=level", what));
    c.level = m.number(val->second, std::string(what) + " VAL");
    read_edge(m, o, c);
    return c;
}

void read_trig_targ(const MeasLine& m, Measurement& into) {
    // Starting at token 4 is valid because read_meas refuses a line of fewer than four tokens;
    // with exactly four the search is empty and ends in the error below.
    const auto targ = std::find_if(m.t.begin() + 4, m.t.end(), [](const std::string& w) { return to_upper(w) == "TARG"; });
    if (targ == m.t.end()) throw m.error("TRIG needs its TARG");
    const auto split = static_cast<std::size_t>(targ - m.t.begin());
    // In ".meas tran d TRIG V(a) VAL=1 TARG V(b) VAL=2" TARG is token 8, so TRIG reads tokens 4 to
    // 7 and TARG those from 9 on.
    into.when = read_trigger(m, 4, split, "TRIG");
    into.target = read_trigger(m, split + 1, m.t.size(), "TARG");
}

void read_find(const MeasLine& m, Measurement& into) {
    into.probe = m.probe(4);
    // Token 5 decides the form. It is either the word WHEN, with the condition from token 6, or
    // already the key of AT=x, which is why the options below start at 5 again.
    const std::string next = to_upper(m.token(5, "AT=x or WHEN"));
    if (next == "WHEN") {
        into.kind = Kind::FindWhen;
        read_when(m, 6, m.t.size(), into);
        return;
    }
    into.kind = Kind::FindAt;
    const auto o = options(m, 5, m.t.size(), {"AT"});
    if (o.count("AT") == 0) throw m.error("FIND needs AT=x or WHEN expr=level");
    into.at = m.number(o.at("AT"), "AT");
}

// PARAM='expression' (quotes optional, blanks allowed inside them).
void read_param(const MeasLine& m, Measurement& into) {
    if (m.t.size() < 6 || m.t[4] != "=") throw m.error("PARAM needs ='expression'");
    std::string text;
    // tokenize() has split the expression at its blanks, so the pieces are joined again with one
    // blank each: "'a", "+" and "b'" become "'a + b'". A longer run of blanks shrinks to one.
    for (std::size_t i = 5; i < m.t.size(); ++i) text += (i > 5 ? " " : "") + m.t[i];
    // Quotes are removed only as a matching pair; the size test stops a single quote from counting
    // as both ends.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        text = text.substr(1, text.size() - 2);
    }
    // Tested after the quotes are gone, so that PARAM='' is refused too.
    if (text.empty()) throw m.error("PARAM needs ='expression'");
    into.expression = text;
}

// Picks the reader by token 3 and sets the kind that tells which fields of the measurement are
// filled; for FIND, read_find sets it, since AT and WHEN are different kinds.
void read_form(const MeasLine& m, Measurement& into) {
    const std::string form = to_upper(m.token(3, "the form (AVG, FIND, WHEN, TRIG, PARAM, ...)"));
    for (const StatisticName& s : kStatistics) {
        if (form != s.word) continue;
        into.kind = s.kind;
        into.probe = m.probe(4);
        // The probe is one token, so the options start at 5; an expression with blanks outside
        // parentheses or braces would run into them and be refused.
        read_window(m, options(m, 5, m.t.size(), {"FROM", "TO"}), into);
        return;
    }
    if (form == "FIND") return read_find(m, into);
    if (form == "WHEN") {
        into.kind = Kind::When;
        return read_when(m, 4, m.t.size(), into);
    }
    if (form == "TRIG") {
        into.kind = Kind::TrigTarg;
        return read_trig_targ(m, into);
    }
    if (form == "PARAM") {
        into.kind = Kind::Param;
        return read_param(m, into);
    }
    throw m.error(fmt::format("unknown form '{}'", excerpt(m.t[3])));
}

}  // namespace

// The measurement is built in a local and added only at the end, so an error on the way leaves
// nothing half read in the netlist.
void read_meas(Netlist& n, const Statement& s) {
    const Tokens& t = s.tokens;
    // Four tokens are the directive, the analysis, the name and the form; the readers of the forms
    // count on them and start at token 4.
    if (t.size() < 4) throw SimError(s.where, kUsage);
    Measurement into;
    into.analysis = to_lower(t[1]);
    if (into.analysis != "tran" && into.analysis != "dc" && into.analysis != "ac") throw SimError(s.where, kUsage);
    if (!is_parameter_name(t[2])) {
        throw SimError(s.where, fmt::format(".meas: bad name '{}' (a letter or '_', then letters, digits, '_')",
                                            excerpt(t[2])));
    }
    // Stored in lower case, so "Gain" and "gain" are the same name and the second is refused
    // below.
    into.name = to_lower(t[2]);
    into.line = s.line.line;
    for (const Measurement& other : n.measurements) {
        if (other.name == into.name) {
            throw SimError(s.where, fmt::format(".meas {} defined twice (first at {})", into.name, n.at(other.line).text()));
        }
    }
    read_form({t, s.where, s.line.line, into.name}, into);
    n.measurements.push_back(std::move(into));
}

}  // namespace hostsim::netlist_reading
