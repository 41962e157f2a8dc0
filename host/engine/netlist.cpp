#include "engine/netlist.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "engine/numbers.h"

namespace hostsim {
namespace {

// The blanks of the netlist, whatever the process locale counts as one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Longest name of a node or an element.
constexpr std::size_t kMaxNameLength = 128;

struct LogicalLine {
    int line = 0;
    std::string text;
};

// Splits the text into lines, drops comments and joins "+" continuations.
// The title (first line) is returned separately.
std::vector<LogicalLine> logical_lines(const std::string& text, const std::string& file, std::string& title) {
    std::vector<LogicalLine> out;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool first = true;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (first) {
            title = raw;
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
// blanks inside parentheses stay part of the token ("PULSE(0 1 0)").
std::vector<std::string> tokenize(const std::string& text, const SourceLocation& where) {
    std::vector<std::string> tokens;
    std::string current;
    int depth = 0;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(current);
        current.clear();
    };
    for (char c : text) {
        if (depth == 0 && is_space(c)) {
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
            current += c;
        }
    }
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

Element parse_element(const std::vector<std::string>& tokens, const SourceLocation& where) {
    Element e;
    e.name = to_upper(tokens[0]);
    e.type = e.name[0];
    e.line = where.line;
    const std::string kinds = "RCLVID";
    if (kinds.find(e.type) == std::string::npos) {
        throw SimError(where, fmt::format("unknown element '{}' (known: R, C, L, V, I, D)", excerpt(tokens[0])));
    }
    if (e.name.size() < 2) throw SimError(where, fmt::format("element '{}' needs a name after its letter", tokens[0]));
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
            for (std::size_t i = 3; i < tokens.size(); i += 3) {
                if (tokens[i] == "=" || i + 1 >= tokens.size() || tokens[i + 1] != "=") {
                    throw SimError(where, fmt::format("{}: expected PARAM=value, found '{}'", e.name, excerpt(tokens[i])));
                }
                if (i + 2 >= tokens.size() || tokens[i + 2] == "=") {
                    throw SimError(where, fmt::format("{}: parameter {} has no value", e.name, excerpt(to_upper(tokens[i]))));
                }
                DeviceParameter p{to_upper(tokens[i]), tokens[i + 2], where.line};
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

Analysis parse_analysis(const std::string& command, const std::vector<std::string>& t, const SourceLocation& where) {
    Analysis a;
    a.line = where.line;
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

Netlist parse_netlist(const std::string& text, const std::string& file) {
    Netlist n;
    n.file = file;
    const std::vector<LogicalLine> lines = logical_lines(text, file, n.title);
    std::set<std::string> names;
    for (const LogicalLine& l : lines) {
        const SourceLocation where{file, l.line};
        const std::vector<std::string> tokens = tokenize(l.text, where);
        if (tokens.empty()) continue;
        const std::string head = to_upper(tokens[0]);
        if (head[0] == '.') {
            if (head == ".END") break;
            if (head == ".OP" || head == ".DC" || head == ".TRAN" || head == ".AC") {
                n.analyses.push_back(parse_analysis(head, tokens, where));
            } else if (head == ".PRINT" || head == ".SAVE" || head == ".PLOT" || head == ".PROBE") {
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
                for (; i < tokens.size(); ++i) r.probes.push_back(parse_probe(tokens[i], where));
                if (r.probes.empty()) throw SimError(where, fmt::format("{} names no output", to_lower(head)));
                n.prints.push_back(r);
            } else if (head == ".OPTIONS" || head == ".OPTION" || head == ".OPT") {
                parse_options(tokens, n.options, where);
            } else if (head == ".TITLE") {
                n.title = l.text.substr(std::min(l.text.size(), std::size_t{7}));
            } else {
                throw SimError(where, fmt::format("unsupported control line '{}'", excerpt(tokens[0])));
            }
            continue;
        }
        Element e = parse_element(tokens, where);
        if (!names.insert(e.name).second) throw SimError(where, fmt::format("element {} defined twice", e.name));
        n.elements.push_back(std::move(e));
    }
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
