// Element lines that refer to other nodes or elements: the controlled
// sources E and G (following a voltage) and F and H (following the current
// of a voltage source), the coupling K of two inductors, and the
// voltage-controlled switch S with its .model of type SW.
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

// How a line of the element's letter reads, for messages.
std::string_view usage(char letter) {
    switch (letter) {
        case 'E': return "E<name> n+ n- nc+ nc- gain";
        case 'G': return "G<name> n+ n- nc+ nc- transconductance";
        case 'F': return "F<name> n+ n- VSOURCE gain";
        case 'H': return "H<name> n+ n- VSOURCE transresistance";
        case 'K': return "K<name> L1 L2 k";
        default: return "S<name> n+ n- nc+ nc- MODEL [ON|OFF]";  // S
    }
}

SimError missing(const ElementLine& l, const char* what) {
    return SimError(l.where, fmt::format("{}: missing {} ({})", l.element.name, what, usage(l.element.type)));
}

// The number in tokens[at], which ends the line; `what` names it in messages.
double final_value(const ElementLine& l, std::size_t at, const char* what) {
    const Tokens& t = l.tokens;
    const std::string& name = l.element.name;
    if (t.size() <= at || t[at] == "=") throw missing(l, what);
    if (t.size() > at + 1) {
        throw SimError(l.where, fmt::format("{}: unexpected '{}' after the {}", name, excerpt(t[at + 1]), what));
    }
    return number_at(t[at], l.where, fmt::format("{} {}", name, what));
}

// The name of another element in tokens[at], upper case.
std::string element_name(const ElementLine& l, std::size_t at, const char* what) {
    if (at >= l.tokens.size() || l.tokens[at] == "=") throw missing(l, what);
    check_name(l.tokens[at], l.where, "element");
    return to_upper(l.tokens[at]);
}

// A positive number of a .model SW.
double positive(const DeviceParameter& p, double value, const std::string& model, const SourceLocation& where) {
    if (!(value > 0.0)) throw SimError(where, fmt::format(".model {}: {} must be positive", model, p.name));
    return value;
}

}  // namespace

// E n+ n- nc+ nc- gain; G n+ n- nc+ nc- transconductance.
void read_voltage_controlled(ElementLine& l) {
    read_nodes(l, 4);
    l.element.value = final_value(l, 5, "gain");
}

// F n+ n- VSOURCE gain; H n+ n- VSOURCE transresistance.
void read_current_controlled(ElementLine& l) {
    read_nodes(l, 2);
    l.element.controls.push_back(element_name(l, 3, "controlling voltage source"));
    l.element.value = final_value(l, 4, "gain");
}

// K L1 L2 k with 0 < |k| <= 1.
void read_coupling(ElementLine& l) {
    Element& e = l.element;
    e.controls.push_back(element_name(l, 1, "first inductor"));
    e.controls.push_back(element_name(l, 2, "second inductor"));
    if (e.controls[0] == e.controls[1]) {
        throw SimError(l.where, fmt::format("{}: couples {} with itself", e.name, e.controls[0]));
    }
    e.value = final_value(l, 3, "coupling coefficient");
    if (!(e.value != 0.0 && std::fabs(e.value) <= 1.0)) {
        throw SimError(l.where, fmt::format("{}: the coupling coefficient {} is not within 0 < |k| <= 1", e.name,
                                            format_number(e.value)));
    }
}

// S n+ n- nc+ nc- MODEL [ON|OFF]
void read_switch(ElementLine& l) {
    read_nodes(l, 4);
    const Tokens& t = l.tokens;
    Element& e = l.element;
    if (t.size() < 6 || t[5] == "=") throw missing(l, "model");
    l.model = to_upper(t[5]);
    if (t.size() > 7) throw SimError(l.where, fmt::format("{}: unexpected '{}' after ON or OFF", e.name, excerpt(t[7])));
    if (t.size() == 7) {
        const std::string flag = to_upper(t[6]);
        if (flag != "ON" && flag != "OFF") {
            throw SimError(l.where, fmt::format("{}: expected ON or OFF after the model, found '{}'", e.name,
                                                excerpt(t[6])));
        }
        e.switch_parameters.on = flag == "ON";
    }
}

void read_switch_model(const std::string& name, const Model& model, const Netlist& n, SwitchParameters& into) {
    for (const DeviceParameter& p : model.parameters) {
        const SourceLocation where = n.at(p.line);
        const double value = number_at(p.value, where, fmt::format(".model {} {}", name, p.name));
        if (p.name == "RON") {
            into.ron = positive(p, value, name, where);
        } else if (p.name == "ROFF") {
            into.roff = positive(p, value, name, where);
        } else if (p.name == "VT") {
            into.vt = value;
        } else if (p.name == "VH") {
            // ngspice reads a negative VH as a smooth transition, which
            // this switch does not have.
            if (value < 0.0) throw SimError(where, fmt::format(".model {}: VH must not be negative", name));
            into.vh = value;
        } else {
            throw SimError(where, fmt::format(".model {}: a switch has no parameter '{}' (known: RON, ROFF, VT, VH)",
                                              name, excerpt(p.name)));
        }
    }
}

void check_controls(const Netlist& n) {
    std::map<std::string_view, char> types;
    for (const Element& e : n.elements) {
        if (e.controls.empty()) continue;
        if (types.empty()) {
            for (const Element& any : n.elements) types.emplace(any.name, any.type);
        }
        const bool coupling = e.type == 'K';
        const char* kind = coupling ? "an inductor" : "a voltage source";
        for (const std::string& name : e.controls) {
            const auto found = types.find(name);
            if (found == types.end()) {
                throw SimError(n.at(e.line), fmt::format("{}: there is no element {} ({} is needed)", e.name, name, kind));
            }
            if (found->second != (coupling ? 'L' : 'V')) {
                throw SimError(n.at(e.line), fmt::format("{}: {} is not {}", e.name, name, kind));
            }
        }
    }
}

}  // namespace hostsim::netlist_reading
