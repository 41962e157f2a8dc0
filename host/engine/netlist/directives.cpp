// The directives that shape the rest of the netlist: .include, .param with
// the scopes its names live in, .model, .temp, .options and .title.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/expression.h"
#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

// The coldest temperature there is, in degrees Celsius.
constexpr double kAbsoluteZero = -273.15;

// Names at either end of a parameter cycle that its message shows.
constexpr std::size_t kCycleEnds = 4;

// "A -> B -> A"; a long cycle by its ends and the count between them.
std::string cycle_text(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // A list of more than nine names keeps four at either end. With 12 names, k = 4 writes "(4
        // more) -> " and jumps to k = 8, and the append below goes on with names[8]. Nine or fewer
        // names are written in full.
        if (names.size() > 2 * kCycleEnds + 1 && k == kCycleEnds) {
            text += fmt::format("({} more) -> ", names.size() - 2 * kCycleEnds);
            k = names.size() - kCycleEnds;
        }
        text += names[k] + (k + 1 < names.size() ? " -> " : "");
    }
    return text;
}

}  // namespace

void Reader::include(const std::string& rest, const std::string& file, const SourceLocation& where) {
    read_included(file_name(rest, where, ".include"), file, where, ".include", "");
}

// Takes the text after the directive and not its tokens, so that blanks inside quotes survive. The
// name returned is unquoted, not empty, at most kMaxPathLength bytes long and without control
// characters, so read_included can show it in messages as it is.
std::string Reader::file_name(const std::string& rest, const SourceLocation& where, const std::string& directive) {
    std::size_t begin = 0, end = rest.size();
    while (begin < end && is_space(rest[begin])) ++begin;
    while (end > begin && is_space(rest[end - 1])) --end;
    std::string name = rest.substr(begin, end - begin);
    if (name.empty()) throw SimError(where, directive + " needs a file name");
    if (name.front() == '"' || name.front() == '\'') {
        // The search starts behind the opening quote, so a lone quote does not close itself. The
        // first match must also be the last character: "a" b closes at index 2 of 5 characters and
        // is refused.
        const auto close = name.find(name.front(), 1);
        if (close == std::string::npos) throw SimError(where, directive + ": the file name has no closing quote");
        if (close + 1 != name.size()) {
            throw SimError(where, fmt::format("{}: unexpected '{}' after the file name", directive,
                                              excerpt(name.substr(close + 1))));
        }
        name = name.substr(1, close - 1);
    } else if (std::any_of(name.begin(), name.end(), is_space)) {
        throw SimError(where, directive + " takes one file name (quote a name with blanks)");
    }
    // A pair of quotes with nothing between them passes the first test, being two characters long,
    // and turns out empty only here.
    if (name.empty()) throw SimError(where, directive + " needs a file name");
    if (name.size() > kMaxPathLength) {
        throw SimError(where, fmt::format("{}: file name '{}' is longer than {} bytes", directive, excerpt(name),
                                          kMaxPathLength));
    }
    for (char c : name) {
        // As a signed char, a byte from 0x80 up would be negative and so count as below 0x20.
        // Unsigned, the bytes of a UTF-8 name pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) throw SimError(where, fmt::format("{}: bad file name '{}'", directive, excerpt(name)));
    }
    return name;
}

// stack_ holds the files being read, outermost first, each as its canonical path for comparing and
// its shown path for messages. Depth and cycle are tested before the file is opened, so a file
// that includes itself ends in a message and not in endless recursion.
void Reader::read_included(const std::string& name, const std::string& file, const SourceLocation& where,
                           const std::string& directive, const std::string& section) {
    namespace fs = std::filesystem;
    fs::path path(name);
    // A relative name counts from the directory of the file that holds the directive, not from the
    // working directory: "lib/d.inc" named in "nets/top.cir" is "nets/lib/d.inc".
    if (path.is_relative()) path = fs::path(file).parent_path() / path;
    // Quoted in full: a name of at most kMaxPathLength printable bytes.
    const std::string shown = path.lexically_normal().string();
    if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth) {
        throw SimError(where, fmt::format("{} '{}': files nest deeper than {}", directive, shown, kMaxIncludeDepth));
    }
    std::error_code error;
    // Links and dots are resolved so that two spellings of one file compare equal. A path that
    // does not exist is no error to weakly_canonical; the read below reports it.
    const std::string canonical = fs::weakly_canonical(path, error).string();
    // Compared with the open files alone: a file included twice side by side is no cycle, one
    // included from within itself is.
    for (const auto& [open, open_shown] : stack_) {
        if (open == canonical) {
            std::string chain;
            for (const auto& entry : stack_) chain += entry.second + " -> ";
            throw SimError(where, fmt::format("{} cycle: {}{}", directive, chain, shown));
        }
    }
    std::string text;
    // The limit holds for the included files together, so a read may take just the room that
    // earlier ones have left.
    switch (read_regular_file(path, kMaxIncludedBytes - included_bytes_, text)) {
        case FileRead::Done: break;
        case FileRead::NotRegular:
            throw SimError(where, fmt::format("{}: cannot read '{}': there is no such regular file", directive, shown));
        case FileRead::CannotOpen: throw SimError(where, fmt::format("{}: cannot open '{}'", directive, shown));
        case FileRead::TooLarge:
            throw SimError(where, fmt::format("{} '{}': the included files exceed {} bytes together", directive, shown,
                                              kMaxIncludedBytes));
    }
    // The bytes are counted and the file goes on the stack before its text is read, so that a
    // nested include finds less room and sees this file as open.
    included_bytes_ += text.size();
    stack_.push_back({canonical, shown});
    if (!read_file(text, shown, false, section)) {
        throw SimError(where, fmt::format(".lib '{}' has no section '{}'", shown, excerpt(section)));
    }
    stack_.pop_back();
}

// Directories, pipes and devices are refused before the open, which could block on a pipe. The
// text is complete only with Done: TooLarge can come in the middle of reading and then leaves a
// part of the file in it.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t room, std::string& text) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return FileRead::NotRegular;
    // The size serves to refuse a large file early and to reserve memory. If it cannot be had,
    // both are skipped and the loop below still keeps the limit.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > room) return FileRead::TooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in) return FileRead::CannotOpen;
    text.clear();
    if (!error) text.reserve(static_cast<std::size_t>(size));
    // In pieces, so that a file that grows while it is read stays bounded.
    char piece[1 << 16];
    // The last piece is usually short: read() then fails, but gcount() tells what arrived. A file
    // of 70000 bytes comes as 65536 and 4464, and the next round gets 0 and ends the loop.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        // text.size() never exceeds room here, so the difference cannot wrap, as a sum of the two
        // sizes might.
        if (got > room - text.size()) return FileRead::TooLarge;
        text.append(piece, got);
    }
    return FileRead::Done;
}

// Stores the expressions as text with their line and evaluates nothing, so a parameter may name
// one that is defined further down. Inside an open .subckt they go to that definition, otherwise
// to the top level.
void Reader::define_parameters(const Statement& s) {
    const SourceLocation& where = s.where;
    // Each pair is stored before the next is tested, so a name given twice on one line is caught
    // like one given on two.
    for (const auto& assignment : parameter_assignments(s.tokens, where)) {
        const std::string& name = assignment.first;
        const std::string& value = assignment.second;
        if (open_ != nullptr) {
            // A parameter in the .subckt header counts as a definition too; a .param in the body
            // cannot replace it.
            if (open_->header_parameters.count(name) != 0 ||
                std::any_of(open_->parameters.begin(), open_->parameters.end(),
                            [&](const auto& p) { return p.first == name; })) {
                throw SimError(where, fmt::format(".param {} defined twice in .subckt {}", name, open_->name));
            }
            open_->parameters.push_back({name, {value, s.line.line}});
        } else {
            if (const auto it = top_.definitions.find(name); it != top_.definitions.end()) {
                throw SimError(where, fmt::format(".param {} defined twice (first at {})", name,
                                                  n_.at(it->second.line).text()));
            }
            top_.definitions[name] = {value, s.line.line};
            // The order of definition is kept beside the map because evaluate_parameters walks it
            // to find where to start.
            top_.order.push_back(name);
        }
    }
}

std::vector<std::pair<std::string, std::string>> Reader::parameter_assignments(const Tokens& t,
                                                                               const SourceLocation& where) {
    if (t.size() < 2) throw SimError(where, ".param needs NAME=value");
    auto list = assignments(t, 1, where, ".param");
    for (auto& [name, value] : list) {
        if (!is_parameter_name(name)) {
            throw SimError(where, fmt::format(".param: bad name '{}' (a letter or '_', then letters, digits, '_')",
                                              excerpt(name)));
        }
        value = expression_of(value);
    }
    return list;
}

// Names must differ within one list only. A subcircuit may thus have a model named like one of the
// top level, and find_model then prefers the subcircuit's own.
void Reader::define_model(const Statement& s) {
    ModelDefinition m = model_definition(s.tokens, s.line.line, s.where);
    auto& list = open_ != nullptr ? open_->models : top_models_;
    for (const ModelDefinition& other : list) {
        if (other.name == m.name) {
            throw SimError(s.where, fmt::format(".model {} defined twice (first at {})", m.name, n_.at(other.line).text()));
        }
    }
    list.push_back(std::move(m));
}

// Splits the line into name, type and body but leaves the body as text: its braces may name
// parameters whose values depend on the scope, which model_parameters receives later.
ModelDefinition Reader::model_definition(const Tokens& t, int id, const SourceLocation& where) {
    if (t.size() < 3 || t[1] == "=") throw SimError(where, ".model needs: NAME TYPE(PARAM=value ...)");
    ModelDefinition m;
    m.name = to_upper(t[1]);
    m.line = id;
    check_name(m.name, where, "model");
    std::string rest;
    // Joined again because the parenthesis may touch the type or stand apart. "SW(" and "SW ("
    // both give type SW; the second leaves a blank at the start of the body, which
    // model_parameters trims.
    for (std::size_t i = 2; i < t.size(); ++i) rest += (i > 2 ? " " : "") + t[i];
    std::size_t letters = 0;
    while (letters < rest.size() && std::isalpha(static_cast<unsigned char>(rest[letters])) != 0) ++letters;
    // D: the plug-in's device; SW: the voltage-controlled switch.
    static constexpr std::string_view kModelTypes[] = {"D", "SW"};
    m.type = to_upper(rest.substr(0, letters));
    if (std::find(std::begin(kModelTypes), std::end(kModelTypes), m.type) == std::end(kModelTypes)) {
        // At least one character is shown, even where the type starts with something other than a
        // letter and the run of letters is empty.
        throw SimError(where, fmt::format(".model {}: type '{}' is not known (known: {})", m.name,
                                          excerpt(rest.substr(0, std::max<std::size_t>(letters, 1))),
                                          fmt::join(kModelTypes, ", ")));
    }
    m.body = rest.substr(letters);
    return m;
}

// A temp_line_ of 0 means that no .temp has been read. The text is kept unevaluated, since it may
// name parameters; temperature() works it out.
void Reader::define_temperature(const Statement& s) {
    if (temp_line_ != 0) {
        throw SimError(s.where, fmt::format(".temp given twice (first at {})", n_.at(temp_line_).text()));
    }
    if (s.tokens.size() != 2) throw SimError(s.where, ".temp takes one temperature in degrees Celsius");
    temp_line_ = s.line.line;
    temp_text_ = s.tokens[1];
}

// The names in the expression are looked up among the values of the top level, so
// evaluate_parameters must have run on top_ before. Absolute zero itself is accepted.
double Reader::temperature() {
    const double t = evaluate(expression_of(temp_text_), top_, temp_line_);
    if (t < kAbsoluteZero) {
        throw SimError(n_.at(temp_line_), fmt::format(".temp {} lies below absolute zero, {} degrees Celsius",
                                                      format_number(t), format_number(kAbsoluteZero)));
    }
    return t;
}

void check_ambient(const Element& e, const Netlist& n) {
    for (const DeviceParameter& p : e.parameters) {
        double t = 0.0;
        // The range is tested for plain numbers only; a value classified as something else passes
        // here untested. The name is compared first, so other parameters are not classified at
        // all.
        if (p.name != "TEMPAMB" || classify_device_number(p.value, &t) != DeviceNumber::Number) continue;
        if (t < kAbsoluteZero) {
            throw SimError(n.at(p.line), fmt::format("{}: TEMPAMB={} lies below absolute zero, {} degrees Celsius",
                                                     e.name, excerpt(p.value), format_number(kAbsoluteZero)));
        }
    }
}

// The parameters of the scope that have no value yet, each evaluated after
// those its expression names, so that an evaluation never waits on another:
// the walk keeps its own stack, and a chain of any length and order takes
// no more of the call stack than one expression does.
void Reader::evaluate_parameters(const Scope& scope) {
    struct Pending {
        std::string name;
        std::vector<std::string> needs;  // the names its expression looks up
        std::size_t next = 0;            // the first of `needs` not yet seen to
    };
    std::vector<Pending> path;
    // The names in `path` again, for quick lookup. The two must grow and shrink together, or a
    // finished parameter would look like a cycle.
    std::set<std::string> on_path;
    // Puts a parameter on the path. If it is there already, the names from its first place on form
    // the cycle: with X, A, B on the path and B needing A, the message shows A -> B -> A and
    // leaves out X, which only leads there.
    const auto open = [&](const std::string& name) {
        if (!on_path.insert(name).second) {
            const auto first = std::find_if(path.begin(), path.end(), [&](const Pending& p) { return p.name == name; });
            std::vector<std::string> cycle;
            for (auto p = first; p != path.end(); ++p) cycle.push_back(p->name);
            cycle.push_back(name);
            throw SimError(n_.at(scope.definitions.at(name).line), "parameter cycle: " + cycle_text(cycle));
        }
        path.push_back({name, expression_names(scope.definitions.at(name).expression)});
    };
    // A name this scope does not define is not waited for: value_of finds it further out or
    // reports it. One that already has a value keeps it.
    const auto waiting = [&](const std::string& name) {
        return scope.definitions.count(name) != 0 && scope.values.count(name) == 0;
    };
    // With A = B+1 and B = 2, A is opened first and finds B waiting, so B is opened on top, gets 2
    // and leaves the path. A then goes on behind that need and gets 3.
    for (const std::string& name : scope.order) {
        if (waiting(name)) open(name);
        while (!path.empty()) {
            Pending& p = path.back();
            if (p.next < p.needs.size()) {
                // Copied, and the index moved on, before open() runs: its push_back may move the
                // elements of `path`, which leaves p dangling. The `continue` then fetches the new
                // top.
                const std::string need = p.needs[p.next++];
                if (waiting(need)) open(need);
                continue;
            }
            // By now each need has been seen to, so the evaluation finds finished values. p dies
            // with pop_back(), hence the erase by its name comes first.
            const ParameterDefinition& d = scope.definitions.at(p.name);
            scope.values[p.name] = evaluate(d.expression, scope, d.line);
            on_path.erase(p.name);
            path.pop_back();
        }
    }
}

// The id is the line that uses the expression; a syntax error and an undefined name are both
// reported there.
double Reader::evaluate(const std::string& expression, const Scope& scope, int id) {
    const NameLookup lookup = [&](const std::string& name) { return value_of(name, scope, id); };
    return evaluate_expression(expression, lookup, n_.at(id));
}

// A parameter's value, from the innermost scope that has it; the scope's
// own parameters are all evaluated before anything looks them up.
double Reader::value_of(const std::string& name, const Scope& scope, int id) {
    for (const Scope* s = &scope; s != nullptr; s = s->parent) {
        if (const auto v = s->values.find(name); v != s->values.end()) return v->second;
    }
    throw SimError(n_.at(id), fmt::format("undefined parameter '{}'", excerpt(name)));
}

// Every "{...}" of the text replaced by its value, in full precision and
// the "C" conventions.
std::string Reader::substitute(const std::string& text, const Scope& scope, int id) {
    // Both braces are searched for, so that a text with a stray '}' alone still reaches the loop
    // and its message.
    if (text.find_first_of("{}") == std::string::npos) return text;
    const SourceLocation where = n_.at(id);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '}') throw SimError(where, "unbalanced '}'");
        if (text[i] != '{') {
            out += text[i];
            continue;
        }
        // In "a{x}b" the brace at 1 closes at 3, "x" is evaluated, and i = 3 lets the loop go on
        // at 'b'. As the first '}' is taken, nested braces leave a '{' in the inner text, which is
        // refused.
        const auto close = text.find('}', i + 1);
        if (close == std::string::npos) throw SimError(where, "missing '}'");
        const std::string inner = text.substr(i + 1, close - i - 1);
        if (inner.find('{') != std::string::npos) throw SimError(where, "'{' inside braces");
        out += format_number(evaluate(inner, scope, id));
        i = close;
    }
    return out;
}

// Braces are substituted before the body is split, so that blanks, commas and parentheses within
// an expression are gone by then and only its number is left.
Model Reader::model_parameters(const ModelDefinition& m, const Scope& scope) {
    const SourceLocation where = n_.at(m.line);
    std::string body = substitute(m.body, scope, m.line);
    std::size_t b = 0, e = body.size();
    while (b < e && is_space(body[b])) ++b;
    while (e > b && is_space(body[e - 1])) --e;
    body = body.substr(b, e - b);
    // The parentheses are optional, but an opening one needs its partner at the very end. A lone
    // '(' is its own last character and is refused, so size() - 2 cannot wrap; "()" gives a model
    // without parameters.
    if (!body.empty() && body.front() == '(') {
        if (body.back() != ')') throw SimError(where, fmt::format(".model {}: unexpected text after ')'", m.name));
        body = body.substr(1, body.size() - 2);
    }
    std::replace(body.begin(), body.end(), ',', ' ');
    const std::vector<std::string> t = tokenize(body, where);
    Model out{m.type, {}};
    for (const auto& [name, value] : assignments(t, 0, where, ".model " + m.name)) {
        for (const DeviceParameter& p : out.parameters) {
            if (p.name == name) throw SimError(where, fmt::format(".model {}: parameter {} given twice", m.name, name));
        }
        out.parameters.push_back({name, value, m.line});
    }
    return out;
}

void read_options(Netlist& n, const Statement& s) {
    const Tokens& t = s.tokens;
    const SourceLocation& where = s.where;
    Options& o = n.options;
    // An option takes three tokens, NAME, '=' and value, behind the directive: RELTOL=1e-4 GMIN=0
    // makes i = 1 and then 4. An option given again overwrites the earlier value.
    for (std::size_t i = 1; i < t.size(); i += 3) {
        if (t[i] == "=" || i + 2 >= t.size() || t[i + 1] != "=") {
            throw SimError(where, fmt::format(".options: expected NAME=value, found '{}'", excerpt(t[i])));
        }
        const std::string name = to_upper(t[i]);
        // METHOD takes a word, so it is handled before number_at would refuse it.
        if (name == "METHOD") {
            const std::string method = to_upper(t[i + 2]);
            if (method != "TRAP" && method != "TRAPEZOIDAL" && method != "GEAR") {
                throw SimError(where, fmt::format(".options: METHOD is trap or gear, not '{}'", excerpt(t[i + 2])));
            }
            o.gear = method == "GEAR";
            continue;
        }
        const double v = number_at(t[i + 2], where, name);
        if (name == "RELTOL") o.reltol = v;
        else if (name == "VNTOL") o.vntol = v;
        else if (name == "ABSTOL") o.abstol = v;
        else if (name == "CHGTOL") o.chgtol = v;
        else if (name == "TRTOL") o.trtol = v;
        else if (name == "GMIN") o.gmin = v;
        else if (name == "CONDENSE") {
            // Leaves the loop body early, since the test for positive values further down would
            // refuse the 0 that is allowed here.
            if (v != 0.0 && v != 1.0) throw SimError(where, ".options: CONDENSE is 0 or 1");
            o.condense = v == 1.0;
            continue;
        }
        else if (name == "ITL1" || name == "ITL4") {
            // Tested before the cast, so the value fits an int; in this form the test refuses NaN
            // too. A fraction is cut off: 50.7 becomes 50.
            if (!(v >= 1.0 && v <= 1e6)) throw SimError(where, fmt::format(".options: {} must lie from 1 to 1000000", name));
            (name == "ITL1" ? o.itl1 : o.itl4) = static_cast<int>(v);
        } else throw SimError(where, fmt::format(".options: unknown option '{}'", excerpt(t[i])));
        // GMIN alone may be zero. Any other option that is not positive stops at this line, so the
        // next one can only meet a negative GMIN.
        if (v <= 0.0 && name != "GMIN") throw SimError(where, fmt::format(".options: {} must be positive", name));
        if (v < 0.0) throw SimError(where, ".options: GMIN must not be negative");
    }
}

void read_title(Netlist& n, const Statement& s) {
    const std::string& text = s.line.text;
    // Skips ".title" and the blank after it, 7 characters. The min keeps substr from throwing on a
    // bare ".title", which gives an empty title.
    n.title = text.substr(std::min(text.size(), std::size_t{7}));
}

}  // namespace hostsim::netlist_reading

namespace hostsim {

// May be called again with another temperature: the `true` marks an entry as set here, and just
// such entries are replaced later. A TEMPAMB without the mark, from the element's line or its
// .model, stays as it is.
void set_ambient(Netlist& n, const std::string& celsius, int line) {
    for (Element& e : n.elements) {
        if (e.type != 'D') continue;
        const auto own = std::find_if(e.parameters.begin(), e.parameters.end(),
                                      [](const DeviceParameter& p) { return p.name == "TEMPAMB"; });
        if (own == e.parameters.end()) {
            e.parameters.push_back({"TEMPAMB", celsius, line, true});
        } else if (own->ambient) {
            *own = {"TEMPAMB", celsius, line, true};
        }
    }
}

}  // namespace hostsim
