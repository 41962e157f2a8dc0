// Element lines: R, C, L, V, I and D here, the elements that refer to others
// in controlled.cpp, each read by the function its letter names in
// kElementKinds, then placed in the netlist with the nodes, names and models
// of the level they stand in.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

// Reads a value, DC, AC and one function in any order from tokens[i] on. Each branch moves i past
// the tokens it has used or throws, so the loop comes to an end.
Waveform parse_source(const Tokens& tokens, std::size_t i, const SourceLocation& where,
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
            // The phase is optional and taken only if a number follows. In "AC 1 90" the 90 is
            // therefore the phase and never a DC value.
            if (i < tokens.size() && parse_spice_number(tokens[i])) {
                w.ac_phase_deg = *parse_spice_number(tokens[i]);
                ++i;
            }
            continue;
        }
        // A function: "PULSE(...)", "PULSE (...)" or, as ngspice reads it,
        // "PULSE v1 v2 ...": the numbers that follow.
        std::string fname = word;
        std::string inner;
        const bool is_function = word == "PULSE" || word == "SIN" || word == "PWL";
        const auto paren = word.find('(');
        if (paren != std::string::npos) {
            fname = word.substr(0, paren);
            if (word.back() != ')') throw SimError(where, name + ": bad source function '" + excerpt(tokens[i]) + "'");
            // The name comes from the upper-case word, the arguments from the token as written.
            // For "PULSE(0 5)" the parenthesis is at 5 of 10 characters, so 3 characters from 6 on
            // give "0 5".
            inner = tokens[i].substr(paren + 1, tokens[i].size() - paren - 2);
            ++i;
        } else if (is_function && i + 1 < tokens.size() && tokens[i + 1].front() == '(' && tokens[i + 1].back() == ')') {
            inner = tokens[i + 1].substr(1, tokens[i + 1].size() - 2);
            i += 2;
        } else if (is_function && i + 1 < tokens.size() && parse_spice_number(tokens[i + 1])) {
            // Takes numbers up to the first token that is none, and leaves i there: "SIN 0 1 1k AC
            // 1" goes on with AC. A bare DC value cannot follow this form, as it would count as an
            // argument.
            for (++i; i < tokens.size() && parse_spice_number(tokens[i]); ++i) inner += tokens[i] + " ";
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
            // Times stand at the even places, each compared with the one before it. Equal times
            // are allowed and make a step, as in 0 0 1m 0 1m 5.
            for (std::size_t k = 2; k < w.args.size(); k += 2) {
                if (w.args[k] < w.args[k - 2]) throw SimError(where, name + ": PWL times must not decrease");
            }
            w.kind = Waveform::Kind::Pwl;
        } else {
            // Reached only by a word with its own parenthesis, such as "EXP(1 2)"; the other two
            // forms are open to the three known names alone.
            throw SimError(where, fmt::format("{}: unknown source function '{}'", name, excerpt(fname)));
        }
    }
    // A DC value that was given is kept. The counts tested above make these places exist; a PWL
    // list starts with a time, so its first value is args[1].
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

// C and L: IC=value after the value, the voltage or current the element
// starts from under uic.
void read_initial_value(ElementLine& l) {
    // Called with at least five tokens. In "C1 a b 1u IC=5" the name IC is token 4, '=' token 5
    // and the value token 6, so a second pair starts at tokens[7].
    const Tokens& tokens = l.tokens;
    Element& e = l.element;
    if (e.type == 'R' || to_upper(tokens[4]) != "IC") {
        throw SimError(l.where, fmt::format("{}: unexpected '{}' after the value", e.name, excerpt(tokens[4])));
    }
    const auto given = assignments(tokens, 4, l.where, e.name);
    if (given.size() > 1) throw SimError(l.where, fmt::format("{}: unexpected '{}' after IC=", e.name, excerpt(tokens[7])));
    e.initial = number_at(given[0].second, l.where, e.name + " IC");
}

// R, C and L: two nodes and a value; C and L may add IC=value.
void read_passive(ElementLine& l) {
    read_nodes(l, 2);
    const Tokens& tokens = l.tokens;
    const SourceLocation& where = l.where;
    Element& e = l.element;
    if (tokens.size() < 4) throw SimError(where, fmt::format("{}: missing value", e.name));
    if (tokens.size() > 4) read_initial_value(l);
    e.value = number_at(tokens[3], where, e.name);
    // A resistance may be negative but not zero; a capacitance or inductance may be zero but not
    // negative.
    if (e.type == 'R' && e.value == 0.0) throw SimError(where, e.name + ": resistance must not be zero");
    if (e.type != 'R' && e.value < 0.0) throw SimError(where, e.name + ": value must not be negative");
}

// V and I: two nodes and a waveform.
void read_source(ElementLine& l) {
    read_nodes(l, 2);
    l.element.source = parse_source(l.tokens, 3, l.where, l.element.name);
}

// D: anode, cathode, an optional .model name and PARAM=value pairs.
void read_device(ElementLine& l) {
    read_nodes(l, 2);
    const Tokens& tokens = l.tokens;
    const SourceLocation& where = l.where;
    Element& e = l.element;
    std::set<std::string> seen;
    std::size_t first = 3;
    // A fourth token is a model name unless '=' follows it: "D1 a k FAST IS=1" names the model
    // FAST, while in "D1 a k IS=1" IS is already a parameter.
    if (tokens.size() > 3 && tokens[3] != "=" && (tokens.size() == 4 || tokens[4] != "=")) {
        l.model = to_upper(tokens[3]);  // D1 a k NAME [PARAM=value ...]
        first = 4;
    }
    for (std::size_t i = first; i < tokens.size(); i += 3) {
        if (tokens[i] == "=" || i + 1 >= tokens.size() || tokens[i + 1] != "=") {
            throw SimError(where, fmt::format("{}: expected PARAM=value, found '{}'", e.name, excerpt(tokens[i])));
        }
        if (i + 2 >= tokens.size() || tokens[i + 2] == "=") {
            throw SimError(where, fmt::format("{}: parameter {} has no value", e.name, excerpt(to_upper(tokens[i]))));
        }
        // The value stays text here, since element_line still passes it through imported_name. The
        // line number goes along, so that later messages about the parameter can point at it.
        DeviceParameter p{to_upper(tokens[i]), tokens[i + 2], e.line};
        if (!seen.insert(p.name).second) {
            throw SimError(where, fmt::format("{}: parameter {} given twice", e.name, excerpt(p.name)));
        }
        e.parameters.push_back(p);
    }
}

// One row ties a letter to its reader. parse_element, is_element_letter and the list in
// unknown_element's message all draw on the table, so a new letter needs no change in them.
struct ElementKind {
    char letter;
    void (*read)(ElementLine&);
};

// The letters of the elements and their readers; the subcircuit instance
// (kInstanceLetter) is the reader's own.
constexpr std::array kElementKinds{
    ElementKind{'R', read_passive},           ElementKind{'C', read_passive},
    ElementKind{'L', read_passive},           ElementKind{'V', read_source},
    ElementKind{'I', read_source},            ElementKind{'D', read_device},
    ElementKind{'E', read_voltage_controlled}, ElementKind{'G', read_voltage_controlled},
    ElementKind{'F', read_current_controlled}, ElementKind{'H', read_current_controlled},
    ElementKind{'K', read_coupling},          ElementKind{'S', read_switch},
};

// Null for a letter without a reader, which includes the instance letter. The pointer leads into
// the constant table and stays valid.
const ElementKind* element_kind(char letter) {
    const auto kind = std::find_if(kElementKinds.begin(), kElementKinds.end(),
                                   [&](const ElementKind& k) { return k.letter == letter; });
    return kind == kElementKinds.end() ? nullptr : &*kind;
}

// An element line; `prefix` ("X1.") leads the name of an element of a
// subcircuit instance, and `model` receives the name of a device's .model.
Element parse_element(const Tokens& tokens, const SourceLocation& where, int id, const std::string& prefix,
                      std::string& model) {
    Element e;
    // The type comes from the token, not from the full name, whose first letter would be that of
    // the instance: "r3" with the prefix "X1." gives the name X1.R3 and the type R.
    const std::string own = to_upper(tokens[0]);
    e.name = prefix + own;
    e.type = own[0];
    e.line = id;
    const ElementKind* kind = element_kind(e.type);
    if (kind == nullptr) throw unknown_element(tokens[0], where);
    if (own.size() < 2) throw SimError(where, fmt::format("element '{}' needs a name after its letter", tokens[0]));
    check_name(e.name, where, "element");
    // The reader fills in e and model through this line. Name, type and line number are set
    // before, because the readers use them for their messages and to tell letters apart that share
    // a reader.
    ElementLine line{tokens, where, e, model};
    kind->read(line);
    return e;
}

}  // namespace

// Takes tokens 1 to count and leaves the rest to the reader, whose next token is count + 1. An '='
// in a node's place means that a node was left out.
void read_nodes(ElementLine& l, std::size_t count) {
    const Tokens& tokens = l.tokens;
    Element& e = l.element;
    for (std::size_t k = 1; k <= count; ++k) {
        if (k >= tokens.size() || tokens[k] == "=") {
            throw SimError(l.where, fmt::format("{}: missing node ({} lines have {} nodes)", e.name, e.type, count));
        }
        check_name(tokens[k], l.where, "node");
        std::string node = to_lower(tokens[k]);
        // Compared after lowering, so GND in any case becomes node 0. Node names are kept in lower
        // case, element names in upper case.
        if (node == "gnd") node = "0";
        e.nodes.push_back(node);
    }
}

bool is_element_letter(char letter) { return letter == kInstanceLetter || element_kind(letter) != nullptr; }

SimError unknown_element(const std::string& token, const SourceLocation& where) {
    std::string known;
    for (const ElementKind& kind : kElementKinds) known += std::string{kind.letter} + ", ";
    known += kInstanceLetter;
    return SimError(where, fmt::format("unknown element '{}' (known: {})", excerpt(token), known));
}

void Reader::element_line(const LogicalLine& l, Level& level) {
    const SourceLocation where = n_.at(l.line);
    // Braces are replaced before the split, so an expression with blanks in it ends up as one
    // number.
    const Tokens t = tokenize(substitute(l.text, *level.scope, l.line), where);
    if (t.empty()) return;
    // Counted before the line is built, and for instances as well as elements, so that nested
    // subcircuits stop at the limit while they expand.
    count_item(where);
    if (to_upper(t[0])[0] == kInstanceLetter) {
        instance(t, l.line, where, level);
        return;
    }
    std::string model;
    Element e = parse_element(t, where, l.line, level.prefix, model);
    // From here on the names of this level are turned into those of the whole netlist. The mapped
    // node name differs from the one read_nodes tested, so it is tested again.
    for (std::string& node : e.nodes) {
        node = outer_node(node, level);
        check_name(node, where, "node");
    }
    // Must come before merge_model, which maps the values of a local model itself. After the
    // merge, those would be mapped twice and values of a top-level model would be taken for names
    // of this level.
    for (DeviceParameter& p : e.parameters) p.value = imported_name(p.value, level);
    // A control names an element of the same level: V2 inside X1 becomes X1.V2, the form in which
    // check_controls finds it.
    for (std::string& control : e.controls) control = level.prefix + control;
    if (!model.empty()) merge_model(e, model, level, where);
    // The full name is compared, so R1 may stand in two instances, as X1.R1 and X2.R1.
    if (!names_.insert(e.name).second) throw SimError(where, fmt::format("element {} defined twice", e.name));
    n_.elements.push_back(std::move(e));
}

// The subcircuit's own models before those of the top level.
const Model& Reader::find_model(const Element& e, const std::string& name, const std::string& type,
                                const Level& level, const SourceLocation& where) const {
    // The type is tested after the choice: a subcircuit's own model of the wrong type is an error
    // and does not give way to a fitting one of the top level.
    const Model* found = nullptr;
    if (level.models != nullptr) {
        if (const auto it = level.models->find(name); it != level.models->end()) found = &it->second;
    }
    if (found == nullptr) {
        if (const auto it = top_models_evaluated_.find(name); it != top_models_evaluated_.end()) found = &it->second;
    }
    if (found == nullptr) throw SimError(where, fmt::format("{}: unknown model '{}'", e.name, excerpt(name)));
    if (found->type != type) {
        throw SimError(where, fmt::format("{}: model {} is of type {}; {} lines need a model of type {}", e.name,
                                          name, found->type, e.type, type));
    }
    return *found;
}

// A switch takes the numbers of its .model; a device's parameters go over
// those of its .model.
void Reader::merge_model(Element& e, const std::string& model, const Level& level, const SourceLocation& where) {
    // The ON or OFF that read_switch has stored survives, since read_switch_model writes the
    // resistances and thresholds alone, and of these just the ones the model gives.
    if (e.type == 'S') {
        read_switch_model(model, find_model(e, model, "SW", level, where), n_, e.switch_parameters);
        return;
    }
    // A copy, because other elements may use the same model and must not see this element's
    // changes.
    std::vector<DeviceParameter> merged = find_model(e, model, "D", level, where).parameters;
    // Asks the same question as find_model does first, so it is true exactly when the model found
    // is the subcircuit's own.
    const bool local = level.models != nullptr && level.models->count(model) != 0;
    if (local) {
        for (DeviceParameter& p : merged) p.value = imported_name(p.value, level);
    }
    // A model with IS=1 N=2 and a line with N=3 RS=4 give IS=1 N=3 RS=4. A replaced entry also
    // takes the element's line number, so that messages point at the value in force.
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

void Reader::count_item(const SourceLocation& where) {
    // Counts first and compares then, so exactly kMaxExpandedItems items pass and the next one
    // throws.
    if (++items_ > kMaxExpandedItems) {
        throw SimError(where, fmt::format("the netlist expands to more than {} elements and subcircuit instances",
                                          kMaxExpandedItems));
    }
}

}  // namespace hostsim::netlist_reading
