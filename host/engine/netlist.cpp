#include "engine/netlist.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "engine/expression.h"
#include "engine/numbers.h"

namespace hostsim {
namespace {

// The blanks of the netlist, whatever the process locale counts as one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Longest name of a node or an element.
constexpr std::size_t kMaxNameLength = 128;
// Longest file name of an .include.
constexpr std::size_t kMaxPathLength = 4096;

struct LogicalLine {
    int line = 0;  // in its file while it is split, then as Netlist::at reads it
    std::string text;
};

// Splits the text into lines, drops comments and joins "+" continuations.
// The title (first line) is returned separately; an included file (title
// null) has none.
std::vector<LogicalLine> logical_lines(const std::string& text, const std::string& file, std::string* title) {
    std::vector<LogicalLine> out;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool first = title != nullptr;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (first) {
            *title = raw;
            first = false;
            continue;
        }
        if (const auto semi = raw.find(';'); semi != std::string::npos) raw.erase(semi);
        const auto begin = raw.find_first_not_of(" \t");
        if (begin == std::string::npos) continue;
        if (raw[begin] == '*') continue;
        if (raw[begin] == '+') {
            if (out.empty()) throw SimError({file, number}, "continuation line '+' without a line before it");
            out.back().text += ' ';
            out.back().text += raw.substr(begin + 1);
            continue;
        }
        out.push_back({number, raw.substr(begin)});
    }
    return out;
}

// Splits a line into tokens: blanks separate, "=" is a token of its own, and
// blanks inside parentheses or braces stay part of the token
// ("PULSE(0 1 0)", "{2 * R0}").
std::vector<std::string> tokenize(const std::string& text, const SourceLocation& where) {
    std::vector<std::string> tokens;
    std::string current;
    int depth = 0;
    bool brace = false;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(current);
        current.clear();
    };
    for (char c : text) {
        if (brace) {
            if (c == '{') throw SimError(where, "'{' inside braces");
            if (c == '}') brace = false;
            current += c;
        } else if (depth == 0 && is_space(c)) {
            flush();
        } else if (depth == 0 && c == '=') {
            flush();
            tokens.emplace_back("=");
        } else {
            if (c == '(') ++depth;
            if (c == ')') {
                if (depth == 0) throw SimError(where, "unbalanced ')'");
                --depth;
            }
            if (c == '{') brace = true;
            if (c == '}') throw SimError(where, "unbalanced '}'");
            current += c;
        }
    }
    if (brace) throw SimError(where, "missing '}'");
    if (depth != 0) throw SimError(where, "missing ')'");
    flush();
    return tokens;
}

double number_at(const std::string& token, const SourceLocation& where, const std::string& what) {
    const auto v = parse_spice_number(token);
    if (!v) throw SimError(where, fmt::format("bad number '{}' for {}", excerpt(token), what));
    return *v;
}

// Splits the inside of "( ... )" into numbers; blanks and commas separate.
std::vector<double> function_args(const std::string& inner, const SourceLocation& where, const std::string& what) {
    std::vector<double> args;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) args.push_back(number_at(current, where, what));
        current.clear();
    };
    for (char c : inner) {
        if (is_space(c) || c == ',') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return args;
}

// A name of a node or an element: no control bytes (NUL among them), none
// of the characters that mean something in a netlist or an output label,
// and at most kMaxNameLength bytes.
void check_name(const std::string& name, const SourceLocation& where, const char* what) {
    if (name.size() > kMaxNameLength) {
        throw SimError(where, fmt::format("{} name '{}' is longer than {} bytes", what, excerpt(name), kMaxNameLength));
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '=' || c == ',' || byte < 0x20 || byte == 0x7f) {
            throw SimError(where, fmt::format("bad {} name '{}'", what, excerpt(name)));
        }
    }
}

Waveform parse_source(const std::vector<std::string>& tokens, std::size_t i, const SourceLocation& where,
                      const std::string& name) {
    Waveform w;
    bool have_dc = false;
    bool have_function = false;
    while (i < tokens.size()) {
        const std::string word = to_upper(tokens[i]);
        if (word == "DC") {
            if (i + 1 >= tokens.size()) throw SimError(where, name + ": DC needs a value");
            w.dc = number_at(tokens[i + 1], where, name + " DC value");
            have_dc = true;
            i += 2;
            continue;
        }
        if (word == "AC") {
            if (i + 1 >= tokens.size()) throw SimError(where, name + ": AC needs a magnitude");
            w.has_ac = true;
            w.ac_magnitude = number_at(tokens[i + 1], where, name + " AC magnitude");
            i += 2;
            if (i < tokens.size() && parse_spice_number(tokens[i])) {
                w.ac_phase_deg = *parse_spice_number(tokens[i]);
                ++i;
            }
            continue;
        }
        // A function: "PULSE(...)" or "PULSE (...)".
        std::string fname = word;
        std::string inner;
        const auto paren = word.find('(');
        if (paren != std::string::npos) {
            fname = word.substr(0, paren);
            if (word.back() != ')') throw SimError(where, name + ": bad source function '" + excerpt(tokens[i]) + "'");
            inner = tokens[i].substr(paren + 1, tokens[i].size() - paren - 2);
            ++i;
        } else if ((word == "PULSE" || word == "SIN" || word == "PWL") && i + 1 < tokens.size() &&
                   tokens[i + 1].front() == '(' && tokens[i + 1].back() == ')') {
            inner = tokens[i + 1].substr(1, tokens[i + 1].size() - 2);
            i += 2;
        } else if (!have_dc && !have_function && parse_spice_number(tokens[i])) {
            w.dc = *parse_spice_number(tokens[i]);
            have_dc = true;
            ++i;
            continue;
        } else {
            throw SimError(where, fmt::format("{}: cannot read '{}' (expected a value, DC, AC, PULSE, SIN or PWL)",
                                              name, excerpt(tokens[i])));
        }
        if (have_function) throw SimError(where, name + ": more than one source function");
        have_function = true;
        w.args = function_args(inner, where, name + " " + fname);
        if (fname == "PULSE") {
            if (w.args.size() < 2 || w.args.size() > 7) {
                throw SimError(where, name + ": PULSE takes 2 to 7 values (v1 v2 td tr tf pw per)");
            }
            w.kind = Waveform::Kind::Pulse;
        } else if (fname == "SIN") {
            if (w.args.size() < 3 || w.args.size() > 5) {
                throw SimError(where, name + ": SIN takes 3 to 5 values (vo va freq td theta)");
            }
            w.kind = Waveform::Kind::Sin;
        } else if (fname == "PWL") {
            if (w.args.size() < 2 || w.args.size() % 2 != 0) {
                throw SimError(where, name + ": PWL takes pairs of time and value");
            }
            for (std::size_t k = 2; k < w.args.size(); k += 2) {
                if (w.args[k] < w.args[k - 2]) throw SimError(where, name + ": PWL times must not decrease");
            }
            w.kind = Waveform::Kind::Pwl;
        } else {
            throw SimError(where, fmt::format("{}: unknown source function '{}'", name, excerpt(fname)));
        }
    }
    if (!have_dc && have_function) {
        // The DC value of a time function is its value at time zero.
        switch (w.kind) {
            case Waveform::Kind::Pulse: w.dc = w.args[0]; break;
            case Waveform::Kind::Sin: w.dc = w.args[0]; break;
            case Waveform::Kind::Pwl: w.dc = w.args[1]; break;
            case Waveform::Kind::Dc: break;
        }
    }
    return w;
}

// An element line; `prefix` ("X1.") leads the name of an element of a
// subcircuit instance, and `model` receives the name of a device's .model.
Element parse_element(const std::vector<std::string>& tokens, const SourceLocation& where, int id,
                      const std::string& prefix, std::string& model) {
    Element e;
    const std::string own = to_upper(tokens[0]);
    e.name = prefix + own;
    e.type = own[0];
    e.line = id;
    const std::string kinds = "RCLVID";
    if (kinds.find(e.type) == std::string::npos) {
        throw SimError(where, fmt::format("unknown element '{}' (known: R, C, L, V, I, D, X)", excerpt(tokens[0])));
    }
    if (own.size() < 2) throw SimError(where, fmt::format("element '{}' needs a name after its letter", tokens[0]));
    check_name(e.name, where, "element");
    if (tokens.size() < 3 || tokens[1] == "=" || tokens[2] == "=") {
        throw SimError(where, fmt::format("{}: missing node (an element has two nodes)", e.name));
    }
    for (int k = 1; k <= 2; ++k) {
        check_name(tokens[static_cast<std::size_t>(k)], where, "node");
        std::string node = to_lower(tokens[static_cast<std::size_t>(k)]);
        if (node == "gnd") node = "0";
        e.nodes.push_back(node);
    }
    switch (e.type) {
        case 'R':
        case 'C':
        case 'L': {
            if (tokens.size() < 4) throw SimError(where, fmt::format("{}: missing value", e.name));
            if (tokens.size() > 4) throw SimError(where, fmt::format("{}: unexpected '{}' after the value", e.name, excerpt(tokens[4])));
            e.value = number_at(tokens[3], where, e.name);
            if (e.type == 'R' && e.value == 0.0) throw SimError(where, e.name + ": resistance must not be zero");
            if (e.type != 'R' && e.value < 0.0) throw SimError(where, e.name + ": value must not be negative");
            break;
        }
        case 'V':
        case 'I':
            e.source = parse_source(tokens, 3, where, e.name);
            break;
        case 'D': {
            std::set<std::string> seen;
            std::size_t first = 3;
            if (tokens.size() > 3 && tokens[3] != "=" && (tokens.size() == 4 || tokens[4] != "=")) {
                model = to_upper(tokens[3]);  // D1 a k NAME [PARAM=value ...]
                first = 4;
            }
            for (std::size_t i = first; i < tokens.size(); i += 3) {
                if (tokens[i] == "=" || i + 1 >= tokens.size() || tokens[i + 1] != "=") {
                    throw SimError(where, fmt::format("{}: expected PARAM=value, found '{}'", e.name, excerpt(tokens[i])));
                }
                if (i + 2 >= tokens.size() || tokens[i + 2] == "=") {
                    throw SimError(where, fmt::format("{}: parameter {} has no value", e.name, excerpt(to_upper(tokens[i]))));
                }
                DeviceParameter p{to_upper(tokens[i]), tokens[i + 2], id};
                if (!seen.insert(p.name).second) {
                    throw SimError(where, fmt::format("{}: parameter {} given twice", e.name, excerpt(p.name)));
                }
                e.parameters.push_back(p);
            }
            break;
        }
        default:
            break;
    }
    return e;
}

Analysis parse_analysis(const std::string& command, const std::vector<std::string>& t, const SourceLocation& where,
                        int id) {
    Analysis a;
    a.line = id;
    auto num = [&](std::size_t i, const char* what) { return number_at(t[i], where, std::string(what)); };
    if (command == ".OP") {
        a.kind = Analysis::Kind::Op;
        if (t.size() != 1) throw SimError(where, ".op takes no arguments");
    } else if (command == ".DC") {
        a.kind = Analysis::Kind::Dc;
        if (t.size() != 5) throw SimError(where, ".dc needs: source start stop step");
        a.sweep_source = to_upper(t[1]);
        a.start = num(2, ".dc start");
        a.stop = num(3, ".dc stop");
        a.step = num(4, ".dc step");
        if (a.step == 0.0 || (a.stop - a.start) / a.step < 0.0) {
            throw SimError(where, ".dc step must be non-zero and lead from start to stop");
        }
        if (!((a.stop - a.start) / a.step < static_cast<double>(kMaxSweepPoints))) {
            throw SimError(where, fmt::format(".dc sweep has more than {} points", kMaxSweepPoints));
        }
    } else if (command == ".TRAN") {
        a.kind = Analysis::Kind::Tran;
        if (t.size() < 3 || t.size() > 5) throw SimError(where, ".tran needs: tstep tstop [tstart [tmax]]");
        a.tstep = num(1, ".tran tstep");
        a.tstop = num(2, ".tran tstop");
        if (t.size() > 3) a.tstart = num(3, ".tran tstart");
        if (t.size() > 4) a.tmax = num(4, ".tran tmax");
        if (a.tstep <= 0.0 || a.tstop <= 0.0) throw SimError(where, ".tran tstep and tstop must be positive");
        if (a.tstart < 0.0 || a.tstart >= a.tstop) throw SimError(where, ".tran tstart must lie in [0, tstop)");
        if (a.tmax < 0.0) throw SimError(where, ".tran tmax must be positive");
        if (!(a.tstop / a.tstep <= kMaxTranIntervals)) {
            throw SimError(where, fmt::format(".tran tstop / tstep is {}; at most {} steps of tstep are run",
                                              format_number(a.tstop / a.tstep), format_number(kMaxTranIntervals)));
        }
        if (a.tmax > 0.0 && a.tmax < a.min_step()) {
            throw SimError(where, fmt::format(".tran tmax {} s lies below the minimum step {} s (tstop * 1e-11)",
                                              format_number(a.tmax), format_number(a.min_step())));
        }
    } else {
        a.kind = Analysis::Kind::Ac;
        if (t.size() != 5) throw SimError(where, ".ac needs: dec|oct|lin points fstart fstop");
        const std::string spacing = to_upper(t[1]);
        if (spacing == "DEC") {
            a.spacing = Analysis::Spacing::Dec;
        } else if (spacing == "OCT") {
            a.spacing = Analysis::Spacing::Oct;
        } else if (spacing == "LIN") {
            a.spacing = Analysis::Spacing::Lin;
        } else {
            throw SimError(where, fmt::format(".ac: unknown spacing '{}' (dec, oct or lin)", excerpt(t[1])));
        }
        const double points = num(2, ".ac points");
        if (!(points >= 1.0 && points <= 1e6) || points != std::floor(points)) {
            throw SimError(where, ".ac points must be a whole number from 1 to 1000000");
        }
        a.points = static_cast<int>(points);
        a.fstart = num(3, ".ac fstart");
        a.fstop = num(4, ".ac fstop");
        if (a.fstart <= 0.0 || a.fstop < a.fstart) throw SimError(where, ".ac needs 0 < fstart <= fstop");
        if (a.points_to_run() > kMaxSweepPoints) {
            throw SimError(where, fmt::format(".ac has {} points; at most {} are run", format_number(
                                                  static_cast<double>(a.points_to_run())), kMaxSweepPoints));
        }
    }
    return a;
}

void parse_options(const std::vector<std::string>& t, Options& o, const SourceLocation& where) {
    for (std::size_t i = 1; i < t.size(); i += 3) {
        if (t[i] == "=" || i + 2 >= t.size() || t[i + 1] != "=") {
            throw SimError(where, fmt::format(".options: expected NAME=value, found '{}'", excerpt(t[i])));
        }
        const std::string name = to_upper(t[i]);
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
        else if (name == "ITL1" || name == "ITL4") {
            if (!(v >= 1.0 && v <= 1e6)) throw SimError(where, fmt::format(".options: {} must lie from 1 to 1000000", name));
            (name == "ITL1" ? o.itl1 : o.itl4) = static_cast<int>(v);
        } else throw SimError(where, fmt::format(".options: unknown option '{}'", excerpt(t[i])));
        if (v <= 0.0 && name != "GMIN") throw SimError(where, fmt::format(".options: {} must be positive", name));
        if (v < 0.0) throw SimError(where, ".options: GMIN must not be negative");
    }
}

}  // namespace

std::uint64_t Analysis::points_to_run() const {
    // Counted in doubles and capped, so that no count overflows.
    constexpr double kCap = 1e18;
    double count = 0.0;
    if (kind == Kind::Dc) {
        count = std::floor((stop - start) / step + 1e-9) + 1.0;
    } else if (kind == Kind::Ac) {
        if (spacing == Spacing::Lin) {
            count = points;
        } else {
            const double octaves_or_decades =
                std::log(fstop / fstart) / std::log(spacing == Spacing::Dec ? 10.0 : 2.0);
            count = std::floor(points * octaves_or_decades * (1.0 + 1e-12) + 1e-9) + 1.0;
        }
    } else {
        return 1;
    }
    if (!(count < kCap)) return static_cast<std::uint64_t>(kCap);
    return count < 1.0 ? 1 : static_cast<std::uint64_t>(count);
}

double Analysis::min_step() const { return std::max(tstop * 1e-11, 1e-18); }

std::uint64_t Analysis::step_budget() const {
    const double intervals = std::ceil(std::min(tstop / tstep, kMaxTranIntervals));
    return kBaseSteps + kStepsPerInterval * static_cast<std::uint64_t>(intervals);
}

bool is_ground(const std::string& node) { return node == "0" || to_lower(node) == "gnd"; }

const Element* Netlist::find(const std::string& upper_name) const {
    for (const Element& e : elements) {
        if (e.name == upper_name) return &e;
    }
    return nullptr;
}

Probe parse_probe(const std::string& text, const SourceLocation& where) {
    Probe p;
    p.line = where.line;
    const std::string upper = to_upper(text);
    auto inside = [&](std::size_t open) {
        if (upper.back() != ')' || open + 1 >= upper.size() - 1) {
            throw SimError(where, fmt::format("cannot read output '{}'", excerpt(text)));
        }
        return text.substr(open + 1, text.size() - open - 2);
    };
    if (upper.rfind("V(", 0) == 0) {
        const std::string args = inside(1);
        const auto comma = args.find(',');
        p.kind = Probe::Kind::Voltage;
        p.node = to_lower(args.substr(0, comma));
        if (comma != std::string::npos) p.node2 = to_lower(args.substr(comma + 1));
        if (p.node == "gnd") p.node = "0";
        if (p.node2 == "gnd" || p.node2 == "0") p.node2.clear();
        if (p.node.empty() || p.node.find(',') != std::string::npos) {
            throw SimError(where, fmt::format("cannot read output '{}'", excerpt(text)));
        }
        p.label = p.node2.empty() ? "V(" + p.node + ")" : "V(" + p.node + "," + p.node2 + ")";
        return p;
    }
    if (upper.rfind("I(", 0) == 0) {
        p.kind = Probe::Kind::Current;
        p.element = to_upper(inside(1));
        p.label = "I(" + p.element + ")";
        return p;
    }
    std::string device, output;
    if (upper.size() > 3 && upper[0] == '@' && upper.back() == ']' && upper.find('[') != std::string::npos) {
        const auto open = upper.find('[');
        device = upper.substr(1, open - 1);
        output = upper.substr(open + 1, upper.size() - open - 2);
    } else if (const auto colon = upper.find(':'); colon != std::string::npos) {
        device = upper.substr(0, colon);
        output = upper.substr(colon + 1);
    }
    if (device.empty() || output.empty()) {
        throw SimError(where, fmt::format("cannot read output '{}' (use V(node), I(source) or Dname:OUTPUT)", excerpt(text)));
    }
    p.kind = Probe::Kind::DeviceOutput;
    p.element = device;
    p.output = output;
    p.label = device + ":" + output;
    return p;
}

namespace {

std::string first_word(const std::string& text) {
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end])) ++end;
    return to_upper(text.substr(0, end));
}

// The expression of a value: the inside of "{...}", or the text as it is.
std::string expression_of(const std::string& value) {
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') return value.substr(1, value.size() - 2);
    return value;
}

// NAME = value triples from tokens[first] on; `what` leads the messages.
std::vector<std::pair<std::string, std::string>> assignments(const std::vector<std::string>& t, std::size_t first,
                                                             const SourceLocation& where, const std::string& what) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = first; i < t.size(); i += 3) {
        if (t[i] == "=" || i + 1 >= t.size() || t[i + 1] != "=") {
            throw SimError(where, fmt::format("{}: expected NAME=value, found '{}'", what, excerpt(t[i])));
        }
        if (i + 2 >= t.size() || t[i + 2] == "=") {
            throw SimError(where, fmt::format("{}: {} has no value", what, excerpt(to_upper(t[i]))));
        }
        out.emplace_back(to_upper(t[i]), t[i + 2]);
    }
    return out;
}

struct ParameterDefinition {
    std::string expression;
    int line = 0;
};

struct ModelDefinition {
    std::string name;
    std::string body;  // the text after "D": "(TAU=2u RB=1m)" or "TAU=2u RB=1m"
    int line = 0;
};

struct SubcircuitDefinition {
    std::string name;
    int line = 0;
    std::vector<std::string> pins;  // lower case
    std::set<std::string> header_parameters;
    std::vector<std::pair<std::string, ParameterDefinition>> parameters;  // header defaults, then body .param
    std::vector<ModelDefinition> models;
    std::vector<std::size_t> body;  // element lines, indices into Reader::lines_
};

// The .param names one level of the netlist sees: the top level, or one
// subcircuit instance (whose parent is the top level).
struct Scope {
    const Scope* parent = nullptr;
    std::map<std::string, ParameterDefinition> definitions;
    mutable std::map<std::string, double> values;  // the evaluated ones and those an instance passed
};

// The device parameter sets of one level, evaluated.
using Models = std::map<std::string, std::vector<DeviceParameter>>;

// Where the elements of a level go: the prefix of their names, the nodes
// their pins stand for, their parameters and models.
struct Level {
    std::string prefix;       // "X1.X2.", empty at the top level
    std::map<std::string, std::string> pins;  // pin (lower case) -> node outside
    Scope* scope = nullptr;
    const Models* models = nullptr;  // of the subcircuit, null at the top level
    std::vector<std::string> chain;  // the subcircuits being expanded
};

class Reader {
public:
    explicit Reader(Netlist& n) : n_(n) {}

    void read(const std::string& text, const std::string& file) {
        std::error_code error;
        stack_.push_back({std::filesystem::weakly_canonical(file, error).string(), file});
        read_file(text, file, true);
        collect();
        expand();
    }

private:
    // ---- Reading the text and the included files.

    void read_file(const std::string& text, const std::string& file, bool main) {
        const std::vector<LogicalLine> raw = logical_lines(text, file, main ? &n_.title : nullptr);
        std::size_t file_index = 0;
        if (!main) {
            file_index = n_.included_files.size();
            n_.included_files.push_back(file);
        }
        for (const LogicalLine& l : raw) {
            int id = l.line;
            if (!main) {
                n_.included_lines.push_back({file_index, l.line});
                id = -static_cast<int>(n_.included_lines.size());
            }
            const std::string head = first_word(l.text);
            if (head == ".END") return;  // the end of this file
            if (head == ".INCLUDE" || head == ".INC") {
                include(l.text.substr(head.size()), file, n_.at(id));
                continue;
            }
            lines_.push_back({id, l.text});
        }
    }

    void include(const std::string& rest, const std::string& file, const SourceLocation& where) {
        namespace fs = std::filesystem;
        std::size_t begin = 0, end = rest.size();
        while (begin < end && is_space(rest[begin])) ++begin;
        while (end > begin && is_space(rest[end - 1])) --end;
        std::string name = rest.substr(begin, end - begin);
        if (name.empty()) throw SimError(where, ".include needs a file name");
        if (name.front() == '"' || name.front() == '\'') {
            const auto close = name.find(name.front(), 1);
            if (close == std::string::npos) throw SimError(where, ".include: the file name has no closing quote");
            if (close + 1 != name.size()) {
                throw SimError(where, fmt::format(".include: unexpected '{}' after the file name", excerpt(name.substr(close + 1))));
            }
            name = name.substr(1, close - 1);
        } else if (std::any_of(name.begin(), name.end(), is_space)) {
            throw SimError(where, ".include takes one file name (quote a name with blanks)");
        }
        if (name.empty()) throw SimError(where, ".include needs a file name");
        if (name.size() > kMaxPathLength) {
            throw SimError(where, fmt::format(".include: file name '{}' is longer than {} bytes", excerpt(name), kMaxPathLength));
        }
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) throw SimError(where, fmt::format(".include: bad file name '{}'", excerpt(name)));
        }
        fs::path path(name);
        if (path.is_relative()) path = fs::path(file).parent_path() / path;
        // Quoted in full: a name of at most kMaxPathLength printable bytes.
        const std::string shown = path.lexically_normal().string();
        if (static_cast<int>(stack_.size()) >= kMaxIncludeDepth) {
            throw SimError(where, fmt::format(".include '{}': files nest deeper than {}", shown, kMaxIncludeDepth));
        }
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            throw SimError(where, fmt::format(".include: cannot read '{}': there is no such regular file", shown));
        }
        const std::string canonical = fs::weakly_canonical(path, error).string();
        for (const auto& [open, open_shown] : stack_) {
            if (open == canonical) {
                std::string chain;
                for (const auto& entry : stack_) chain += entry.second + " -> ";
                throw SimError(where, fmt::format(".include cycle: {}{}", chain, shown));
            }
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) throw SimError(where, fmt::format(".include: cannot open '{}'", shown));
        const std::size_t room = kMaxIncludedBytes - included_bytes_;
        std::string text(room + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > room) {
            throw SimError(where, fmt::format(".include '{}': the included files exceed {} bytes together", shown,
                                              kMaxIncludedBytes));
        }
        included_bytes_ += text.size();
        stack_.push_back({canonical, shown});
        read_file(text, shown, false);
        stack_.pop_back();
    }

    // ---- Collecting the definitions: .param, .model, .subckt, .temp.

    void collect() {
        SubcircuitDefinition* open = nullptr;
        for (std::size_t k = 0; k < lines_.size(); ++k) {
            const LogicalLine& l = lines_[k];
            const SourceLocation where = n_.at(l.line);
            const std::vector<std::string> t = tokenize(l.text, where);
            if (t.empty()) continue;
            const std::string head = to_upper(t[0]);
            if (head == ".SUBCKT") {
                if (open != nullptr) {
                    throw SimError(where, fmt::format(".subckt inside .subckt {} (started at {}); define each at the top level",
                                                      open->name, n_.at(open->line).text()));
                }
                open = &define_subcircuit(t, l.line, where);
            } else if (head == ".ENDS") {
                if (open == nullptr) throw SimError(where, ".ends without .subckt");
                if (t.size() > 2) throw SimError(where, ".ends takes at most the subcircuit's name");
                if (t.size() == 2 && to_upper(t[1]) != open->name) {
                    throw SimError(where, fmt::format(".ends {} closes .subckt {}", excerpt(to_upper(t[1])), open->name));
                }
                open = nullptr;
            } else if (head == ".PARAM") {
                for (const auto& assignment : parameter_assignments(t, where)) {
                    const std::string& name = assignment.first;
                    const std::string& value = assignment.second;
                    if (open != nullptr) {
                        if (open->header_parameters.count(name) != 0 ||
                            std::any_of(open->parameters.begin(), open->parameters.end(),
                                        [&](const auto& p) { return p.first == name; })) {
                            throw SimError(where, fmt::format(".param {} defined twice in .subckt {}", name, open->name));
                        }
                        open->parameters.push_back({name, {value, l.line}});
                    } else {
                        if (const auto it = top_.definitions.find(name); it != top_.definitions.end()) {
                            throw SimError(where, fmt::format(".param {} defined twice (first at {})", name,
                                                              n_.at(it->second.line).text()));
                        }
                        top_.definitions[name] = {value, l.line};
                        top_order_.push_back(name);
                    }
                }
            } else if (head == ".MODEL") {
                ModelDefinition m = define_model(t, l.line, where);
                auto& list = open != nullptr ? open->models : top_models_;
                for (const ModelDefinition& other : list) {
                    if (other.name == m.name) {
                        throw SimError(where, fmt::format(".model {} defined twice (first at {})", m.name, n_.at(other.line).text()));
                    }
                }
                list.push_back(std::move(m));
            } else if (open != nullptr) {
                if (head[0] == '.') {
                    throw SimError(where, fmt::format("{} is not allowed inside .subckt {}", excerpt(to_lower(head)), open->name));
                }
                if (std::string("RCLVIDX").find(head[0]) == std::string::npos) {
                    throw SimError(where, fmt::format("unknown element '{}' (known: R, C, L, V, I, D, X)", excerpt(t[0])));
                }
                open->body.push_back(k);
            } else if (head == ".TEMP") {
                if (temp_line_ != 0) {
                    throw SimError(where, fmt::format(".temp given twice (first at {})", n_.at(temp_line_).text()));
                }
                if (t.size() != 2) throw SimError(where, ".temp takes one temperature in degrees Celsius");
                temp_line_ = l.line;
                temp_text_ = t[1];
            } else {
                top_lines_.push_back(k);
            }
        }
        if (open != nullptr) throw SimError(n_.at(open->line), fmt::format(".subckt {} has no .ends", open->name));
    }

    std::vector<std::pair<std::string, std::string>> parameter_assignments(const std::vector<std::string>& t,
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

    SubcircuitDefinition& define_subcircuit(const std::vector<std::string>& t, int id, const SourceLocation& where) {
        if (t.size() < 2 || t[1] == "=") throw SimError(where, ".subckt needs a name and its pins");
        SubcircuitDefinition s;
        s.name = to_upper(t[1]);
        s.line = id;
        check_name(s.name, where, "subcircuit");
        if (subcircuits_.count(s.name) != 0) {
            throw SimError(where, fmt::format(".subckt {} defined twice (first at {})", s.name,
                                              n_.at(subcircuits_.at(s.name).line).text()));
        }
        std::size_t i = 2;
        for (; i < t.size(); ++i) {
            if (to_upper(t[i]) == "PARAMS:") {
                ++i;
                break;
            }
            if (t[i] == "=" || (i + 1 < t.size() && t[i + 1] == "=")) break;
            check_name(t[i], where, "pin");
            const std::string pin = to_lower(t[i]);
            if (is_ground(pin)) throw SimError(where, fmt::format(".subckt {}: ground '{}' cannot be a pin", s.name, t[i]));
            if (std::find(s.pins.begin(), s.pins.end(), pin) != s.pins.end()) {
                throw SimError(where, fmt::format(".subckt {}: pin '{}' named twice", s.name, pin));
            }
            s.pins.push_back(pin);
        }
        for (auto& [name, value] : assignments(t, i, where, ".subckt " + s.name)) {
            if (!is_parameter_name(name)) {
                throw SimError(where, fmt::format(".subckt {}: bad parameter name '{}'", s.name, excerpt(name)));
            }
            if (!s.header_parameters.insert(name).second) {
                throw SimError(where, fmt::format(".subckt {}: parameter {} given twice", s.name, name));
            }
            s.parameters.push_back({name, {expression_of(value), id}});
        }
        return subcircuits_[s.name] = std::move(s);
    }

    ModelDefinition define_model(const std::vector<std::string>& t, int id, const SourceLocation& where) {
        if (t.size() < 3 || t[1] == "=") throw SimError(where, ".model needs: NAME D(PARAM=value ...)");
        ModelDefinition m;
        m.name = to_upper(t[1]);
        m.line = id;
        check_name(m.name, where, "model");
        std::string rest;
        for (std::size_t i = 2; i < t.size(); ++i) rest += (i > 2 ? " " : "") + t[i];
        std::size_t letters = 0;
        while (letters < rest.size() && std::isalpha(static_cast<unsigned char>(rest[letters])) != 0) ++letters;
        const std::string type = to_upper(rest.substr(0, letters));
        if (type != "D") {
            throw SimError(where, fmt::format(".model {}: type '{}' is not known; the one device type is D", m.name,
                                              excerpt(rest.substr(0, std::max<std::size_t>(letters, 1)))));
        }
        m.body = rest.substr(letters);
        return m;
    }

    // ---- Expressions.

    double evaluate(const std::string& expression, const Scope& scope, int id) {
        const NameLookup lookup = [&](const std::string& name) { return value_of(name, scope, id); };
        return evaluate_expression(expression, lookup, n_.at(id));
    }

    double value_of(const std::string& name, const Scope& scope, int id) {
        for (const Scope* s = &scope; s != nullptr; s = s->parent) {
            if (const auto v = s->values.find(name); v != s->values.end()) return v->second;
            const auto d = s->definitions.find(name);
            if (d == s->definitions.end()) continue;
            for (std::size_t k = 0; k < evaluating_.size(); ++k) {
                if (evaluating_[k].first == s && evaluating_[k].second == name) {
                    std::string chain;
                    for (std::size_t j = k; j < evaluating_.size(); ++j) chain += evaluating_[j].second + " -> ";
                    throw SimError(n_.at(d->second.line), fmt::format("parameter cycle: {}{}", chain, name));
                }
            }
            if (static_cast<int>(evaluating_.size()) >= kMaxParameterDepth) {
                throw SimError(n_.at(d->second.line),
                               fmt::format("parameter {}: more than {} parameters refer on to one another", name,
                                           kMaxParameterDepth));
            }
            evaluating_.emplace_back(s, name);
            const double v = evaluate(d->second.expression, *s, d->second.line);
            evaluating_.pop_back();
            s->values[name] = v;
            return v;
        }
        throw SimError(n_.at(id), fmt::format("undefined parameter '{}'", excerpt(name)));
    }

    // Every "{...}" of the text replaced by its value, in full precision and
    // the "C" conventions.
    std::string substitute(const std::string& text, const Scope& scope, int id) {
        if (text.find_first_of("{}") == std::string::npos) return text;
        const SourceLocation where = n_.at(id);
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '}') throw SimError(where, "unbalanced '}'");
            if (text[i] != '{') {
                out += text[i];
                continue;
            }
            const auto close = text.find('}', i + 1);
            if (close == std::string::npos) throw SimError(where, "missing '}'");
            const std::string inner = text.substr(i + 1, close - i - 1);
            if (inner.find('{') != std::string::npos) throw SimError(where, "'{' inside braces");
            out += format_number(evaluate(inner, scope, id));
            i = close;
        }
        return out;
    }

    // ---- Building the elements.

    std::vector<DeviceParameter> model_parameters(const ModelDefinition& m, const Scope& scope) {
        const SourceLocation where = n_.at(m.line);
        std::string body = substitute(m.body, scope, m.line);
        std::size_t b = 0, e = body.size();
        while (b < e && is_space(body[b])) ++b;
        while (e > b && is_space(body[e - 1])) --e;
        body = body.substr(b, e - b);
        if (!body.empty() && body.front() == '(') {
            if (body.back() != ')') throw SimError(where, fmt::format(".model {}: unexpected text after ')'", m.name));
            body = body.substr(1, body.size() - 2);
        }
        std::replace(body.begin(), body.end(), ',', ' ');
        const std::vector<std::string> t = tokenize(body, where);
        std::vector<DeviceParameter> out;
        for (const auto& [name, value] : assignments(t, 0, where, ".model " + m.name)) {
            for (const DeviceParameter& p : out) {
                if (p.name == name) throw SimError(where, fmt::format(".model {}: parameter {} given twice", m.name, name));
            }
            out.push_back({name, value, m.line});
        }
        return out;
    }

    std::string outer_node(const std::string& node, const Level& level) const {
        if (is_ground(node)) return "0";
        if (const auto pin = level.pins.find(node); pin != level.pins.end()) return pin->second;
        return to_lower(level.prefix) + node;
    }

    void count_item(const SourceLocation& where) {
        if (++items_ > kMaxExpandedItems) {
            throw SimError(where, fmt::format("the netlist expands to more than {} elements and subcircuit instances",
                                              kMaxExpandedItems));
        }
    }

    // A device's value to import, V(node) or a source's name, seen from the
    // top level.
    std::string imported_name(const std::string& value, const Level& level) const {
        if (level.prefix.empty() || classify_device_number(value) != DeviceNumber::NotANumber) return value;
        if (value.size() >= 4 && (value[0] == 'V' || value[0] == 'v') && value[1] == '(' && value.back() == ')') {
            return "V(" + outer_node(to_lower(value.substr(2, value.size() - 3)), level) + ")";
        }
        return level.prefix + to_upper(value);
    }

    void element_line(const LogicalLine& l, Level& level) {
        const SourceLocation where = n_.at(l.line);
        const std::vector<std::string> t = tokenize(substitute(l.text, *level.scope, l.line), where);
        if (t.empty()) return;
        count_item(where);
        if (to_upper(t[0])[0] == 'X') {
            instance(t, l.line, where, level);
            return;
        }
        std::string model;
        Element e = parse_element(t, where, l.line, level.prefix, model);
        for (std::string& node : e.nodes) {
            node = outer_node(node, level);
            check_name(node, where, "node");
        }
        for (DeviceParameter& p : e.parameters) p.value = imported_name(p.value, level);
        if (!model.empty()) {
            const std::vector<DeviceParameter>* set = nullptr;
            if (level.models != nullptr) {
                if (const auto it = level.models->find(model); it != level.models->end()) set = &it->second;
            }
            if (set == nullptr) {
                if (const auto it = top_models_evaluated_.find(model); it != top_models_evaluated_.end()) set = &it->second;
            }
            if (set == nullptr) throw SimError(where, fmt::format("{}: unknown model '{}'", e.name, excerpt(model)));
            std::vector<DeviceParameter> merged = *set;
            const bool local = level.models != nullptr && level.models->count(model) != 0;
            if (local) {
                for (DeviceParameter& p : merged) p.value = imported_name(p.value, level);
            }
            for (const DeviceParameter& own : e.parameters) {
                const auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& p) { return p.name == own.name; });
                if (same != merged.end()) {
                    *same = own;
                } else {
                    merged.push_back(own);
                }
            }
            e.parameters = std::move(merged);
        }
        if (!names_.insert(e.name).second) throw SimError(where, fmt::format("element {} defined twice", e.name));
        n_.elements.push_back(std::move(e));
    }

    void instance(const std::vector<std::string>& t, int id, const SourceLocation& where, Level& level) {
        const std::string own = to_upper(t[0]);
        const std::string name = level.prefix + own;
        if (own.size() < 2) throw SimError(where, fmt::format("element '{}' needs a name after its letter", t[0]));
        check_name(name, where, "element");
        std::size_t params = 1;
        while (params < t.size() && t[params] != "=" && !(params + 1 < t.size() && t[params + 1] == "=") &&
               to_upper(t[params]) != "PARAMS:") {
            ++params;
        }
        if (params < 2) throw SimError(where, fmt::format("{}: missing subcircuit name (X<name> nodes... SUBCKT)", name));
        const std::string sub_name = to_upper(t[params - 1]);
        const auto found = subcircuits_.find(sub_name);
        if (found == subcircuits_.end()) throw SimError(where, fmt::format("{}: unknown subcircuit '{}'", name, excerpt(sub_name)));
        const SubcircuitDefinition& sub = found->second;
        const std::size_t connected = params - 2;
        if (connected != sub.pins.size()) {
            throw SimError(where, fmt::format("{}: subcircuit {} has {} pin{}, {} connects {}", name, sub.name, sub.pins.size(),
                                              sub.pins.size() == 1 ? "" : "s", name, connected));
        }
        if (std::find(level.chain.begin(), level.chain.end(), sub.name) != level.chain.end()) {
            std::string chain;
            for (const std::string& c : level.chain) chain += c + " -> ";
            throw SimError(where, fmt::format("{}: subcircuit {} contains itself ({}{})", name, sub.name, chain, sub.name));
        }
        if (params < t.size() && to_upper(t[params]) == "PARAMS:") ++params;

        auto scope = std::make_unique<Scope>();
        scope->parent = &top_;
        for (const auto& [pname, definition] : sub.parameters) scope->definitions[pname] = definition;
        for (const auto& [pname, value] : assignments(t, params, where, name)) {
            if (sub.header_parameters.count(pname) == 0) {
                throw SimError(where, fmt::format("{}: subcircuit {} has no parameter '{}'", name, sub.name, excerpt(pname)));
            }
            if (scope->values.count(pname) != 0) throw SimError(where, fmt::format("{}: parameter {} given twice", name, pname));
            scope->values[pname] = evaluate(expression_of(value), *level.scope, id);  // in the caller's names
        }
        for (const auto& [pname, definition] : sub.parameters) value_of(pname, *scope, definition.line);

        Level inner;
        inner.prefix = name + ".";
        inner.scope = scope.get();
        for (std::size_t k = 0; k < connected; ++k) {
            check_name(t[k + 1], where, "node");
            inner.pins[sub.pins[k]] = outer_node(to_lower(t[k + 1]), level);
        }
        auto models = std::make_unique<Models>();
        for (const ModelDefinition& m : sub.models) (*models)[m.name] = model_parameters(m, *scope);
        inner.models = models.get();
        inner.chain = level.chain;
        inner.chain.push_back(sub.name);
        for (const std::size_t k : sub.body) element_line(lines_[k], inner);
    }

    void control_line(const LogicalLine& l) {
        const SourceLocation where = n_.at(l.line);
        std::vector<std::string> tokens = tokenize(l.text, where);
        const std::string head = to_upper(tokens[0]);
        const bool output = head == ".PRINT" || head == ".SAVE" || head == ".PLOT" || head == ".PROBE";
        if (!output && head != ".TITLE") tokens = tokenize(substitute(l.text, top_, l.line), where);
        if (head == ".OP" || head == ".DC" || head == ".TRAN" || head == ".AC") {
            n_.analyses.push_back(parse_analysis(head, tokens, where, l.line));
        } else if (output) {
            PrintRequest r;
            r.line = l.line;
            std::size_t i = 1;
            if (i < tokens.size()) {
                const std::string kind = to_lower(tokens[i]);
                if (kind == "tran" || kind == "ac" || kind == "dc" || kind == "op") {
                    r.analysis = kind;
                    ++i;
                }
            }
            for (; i < tokens.size(); ++i) {
                r.probes.push_back(parse_probe(tokens[i], where));
                r.probes.back().line = l.line;
            }
            if (r.probes.empty()) throw SimError(where, fmt::format("{} names no output", to_lower(head)));
            n_.prints.push_back(r);
        } else if (head == ".OPTIONS" || head == ".OPTION" || head == ".OPT") {
            parse_options(tokens, n_.options, where);
        } else if (head == ".TITLE") {
            n_.title = l.text.substr(std::min(l.text.size(), std::size_t{7}));
        } else {
            throw SimError(where, fmt::format("unsupported control line '{}'", excerpt(tokens[0])));
        }
    }

    void expand() {
        for (const std::string& name : top_order_) value_of(name, top_, top_.definitions.at(name).line);
        for (const ModelDefinition& m : top_models_) top_models_evaluated_[m.name] = model_parameters(m, top_);
        std::string temp;
        if (temp_line_ != 0) {
            temp = format_number(evaluate(expression_of(temp_text_), top_, temp_line_));
        }
        Level top;
        top.scope = &top_;
        for (const std::size_t k : top_lines_) {
            const LogicalLine& l = lines_[k];
            if (l.text[0] == '.') {
                control_line(l);
            } else {
                element_line(l, top);
            }
        }
        if (temp_line_ == 0) return;
        for (Element& e : n_.elements) {
            if (e.type != 'D') continue;
            const bool own = std::any_of(e.parameters.begin(), e.parameters.end(),
                                         [](const DeviceParameter& p) { return p.name == "TEMPAMB"; });
            if (!own) e.parameters.push_back({"TEMPAMB", temp, temp_line_});
        }
    }

    Netlist& n_;
    std::vector<LogicalLine> lines_;
    std::size_t included_bytes_ = 0;
    std::vector<std::pair<std::string, std::string>> stack_;  // files being read: canonical and shown name

    Scope top_;
    std::vector<std::string> top_order_;
    std::vector<ModelDefinition> top_models_;
    Models top_models_evaluated_;
    std::map<std::string, SubcircuitDefinition> subcircuits_;
    int temp_line_ = 0;
    std::string temp_text_;
    std::vector<std::size_t> top_lines_;

    std::vector<std::pair<const Scope*, std::string>> evaluating_;
    std::set<std::string> names_;
    std::size_t items_ = 0;
};

}  // namespace

SourceLocation Netlist::at(int line) const {
    if (line >= 0) return {file, line};
    const std::size_t k = static_cast<std::size_t>(-static_cast<long long>(line)) - 1;
    if (k >= included_lines.size()) return {file, 0};
    const IncludedLine& l = included_lines[k];
    return {included_files[l.file], l.line};
}

Netlist parse_netlist(const std::string& text, const std::string& file) {
    Netlist n;
    n.file = file;
    Reader(n).read(text, file);
    return n;
}

Netlist read_netlist_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SimError(fmt::format("cannot open netlist '{}'", path));
    std::ostringstream text;
    text << in.rdbuf();
    return parse_netlist(text.str(), path);
}

}  // namespace hostsim
