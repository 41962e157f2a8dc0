/*
 * Numbers the nodes of a netlist, creates a plug-in instance for each D element and refuses a
 * netlist whose names or topology do not hold together. The constructor does this in a fixed
 * order: node numbers come first, because parameter values, probes and the path check look names
 * up among them; devices, .model sets, sweeps and probes follow, and the search for nodes without
 * a DC path ends it. The first fault throws a SimError carrying a source location, while a node
 * with a single connection adds a warning. Later lookups answer from the maps filled here.
 */
#include "engine/circuit.h"

#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/measure.h"
#include "engine/numbers.h"

namespace hostsim {

// "V(Out)" has 6 characters, so substr(2, 3) takes "Out" and the result is "out". The minimum of 4
// rules out "V()", so an empty result can serve callers as "not a voltage".
std::string voltage_name(const std::string& text) {
    if (text.size() < 4) return {};
    if ((text[0] != 'V' && text[0] != 'v') || text[1] != '(' || text.back() != ')') return {};
    return to_lower(text.substr(2, text.size() - 3));
}

// The slot of a device parameter, from a device line or a .model, once the
// plug-in knows its name and its value is a number in the device's notation
// or a name that resolves; `owner` leads the messages.
int Circuit::checked_slot(const PluginLibrary& plugin, const std::string& owner, const DeviceParameter& p,
                          const SourceLocation& where) const {
    // The index doubles as the position in the constructor's list of values, which is filled from
    // plugin.parameters().
    const int slot = plugin.parameter_index(p.name);
    if (slot < 0) {
        throw SimError(where, fmt::format("{}: the device has no parameter '{}' (hostsim --list shows them)",
                                          owner, p.name));
    }
    // The constructor joins the values with commas, so a comma inside one would shift every value
    // after it by a slot.
    if (p.value.find(',') != std::string::npos) {
        throw SimError(where, fmt::format("{}: {}={}: a parameter value must not contain a comma", owner,
                                          p.name, excerpt(p.value)));
    }
    // The classification decides only whether the text is acceptable; the constructor then hands
    // the text itself to the plug-in, not a converted number.
    switch (classify_device_number(p.value)) {
        case DeviceNumber::Number:
            break;
        case DeviceNumber::Meg:
            throw SimError(where, fmt::format("{}: {}={}: the device does not know 'meg' (and reads M as milli); "
                                              "write the exponent, e.g. 1e6",
                                              owner, p.name, excerpt(p.value)));
        case DeviceNumber::OutOfRange:
            throw SimError(where, fmt::format("{}: {}={}: number out of the device's range", owner, p.name, excerpt(p.value)));
        case DeviceNumber::Malformed:
            throw SimError(where, fmt::format("{}: {}={}: bad number for the device (a number takes at most one "
                                              "suffix letter f p n u m k g t, and no unit)",
                                              owner, p.name, excerpt(p.value)));
        case DeviceNumber::NotANumber: {
            // A value to import: a node voltage or a source.
            const std::string node = voltage_name(p.value);
            if (!node.empty()) {
                // Ground comes back as -1 and is accepted; only -2 means that the name is unknown.
                if (find_node(node) == -2) {
                    throw SimError(where, fmt::format("{}: {}={}: there is no node '{}'", owner, p.name, excerpt(p.value), excerpt(node)));
                }
            } else {
                const Element* source = netlist_.find(to_upper(p.value));
                if (source == nullptr || (source->type != 'V' && source->type != 'I')) {
                    throw SimError(where, fmt::format("{}: {}={}: neither a number nor V(node) nor the name of "
                                                      "a source",
                                                      owner, p.name, excerpt(p.value)));
                }
            }
            break;
        }
    }
    return slot;
}

// Keeps a reference to the netlist, and each Device points into its elements, so the netlist must
// outlive the circuit and its element list must not be reallocated meanwhile.
Circuit::Circuit(const Netlist& netlist, const PluginLibrary* plugin) : netlist_(netlist), plugin_(plugin) {
    element_index_.reserve(netlist.elements.size());
    for (const Element& e : netlist.elements) {
        // The first of two elements of one name is the one found.
        element_index_.try_emplace(e.name, static_cast<int>(element_nodes_.size()));
        // One entry goes into element_nodes_ per element, ground included as -1, so its index k
        // matches netlist.elements[k].
        std::vector<int> nodes;
        for (const std::string& name : e.nodes) {
            if (is_ground(name)) {
                nodes.push_back(-1);
                continue;
            }
            // The size before insertion is the next free number. For "R1 a 0" and then "R2 a b", a
            // becomes 0, ground stays -1, the second a finds 0 again and b becomes 1.
            auto [it, added] = node_index_.try_emplace(name, static_cast<int>(node_names_.size()));
            // Appending only new names keeps node_names_ the inverse of node_index_.
            if (added) node_names_.push_back(name);
            nodes.push_back(it->second);
        }
        element_nodes_.push_back(nodes);
    }
    if (netlist.elements.empty()) throw SimError(netlist.at(0), "the netlist has no elements");

    // A second loop, because a device's parameter may name a node that first appears on a later
    // element, and checked_slot needs the complete index.
    for (std::size_t k = 0; k < netlist.elements.size(); ++k) {
        const Element& e = netlist.elements[k];
        if (e.type != 'D') continue;
        if (plugin == nullptr) throw SimError(netlist.at(e.line), e.name + ": no device plug-in is loaded");
        std::vector<std::string> values;
        // Starting from the schema's defaults gives each slot a value even when the device line
        // names none.
        for (const SchemaItem& p : plugin->parameters()) values.push_back(p.default_text);
        for (const DeviceParameter& p : e.parameters) {
            // The line that gave the value: the device's, its .model's or .temp's.
            const SourceLocation where = netlist.at(p.line != 0 ? p.line : e.line);
            // Parameters are applied in list order, so when a name occurs twice the later value
            // stands.
            values[static_cast<std::size_t>(checked_slot(*plugin, e.name, p, where))] = p.value;
        }
        Device d;
        d.element = &e;
        d.anode = element_nodes_[k][0];
        d.cathode = element_nodes_[k][1];
        // Position alone identifies a value here: with defaults "1e-14" and "1" and the second
        // parameter set to 2, the list reads "1e-14,2".
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) d.parameter_list += ',';
            d.parameter_list += values[i];
        }
        // Reached once all of this device's parameters have passed, so a misspelt name is reported
        // at its own source line before an instance is created.
        d.instance = std::make_unique<PluginInstance>(*plugin, e.name, d.parameter_list);
        devices_.push_back(std::move(d));
    }

    // A .model that no device takes is checked as well, with the plug-in the
    // devices load.
    if (plugin != nullptr) {
        // The returned slot is dropped; the call is made for the error it may throw.
        for (const ModelSet& m : netlist.models) {
            for (const DeviceParameter& p : m.parameters) {
                checked_slot(*plugin, ".model " + m.name, p, netlist.at(p.line));
            }
        }
    }

    // A temperature sweep names no element, so it is left out of the source lookup.
    for (const Analysis& a : netlist.analyses) {
        if (a.kind != Analysis::Kind::Dc || a.sweep_source == kTemperatureSweep) continue;
        const Element* s = netlist.find(a.sweep_source);
        if (s == nullptr || (s->type != 'V' && s->type != 'I')) {
            throw SimError(netlist.at(a.line), fmt::format(".dc: '{}' is not an independent source", a.sweep_source));
        }
    }
    for (const PrintRequest& r : netlist.prints) {
        for (const Probe& p : r.probes) check_probe(p);
    }
    for (const Measurement& m : netlist.measurements) {
        for (const Probe* p : probes_of(m)) check_probe(*p);
    }
    // Runs last because it throws at the first floating node, and errors about names are reported
    // ahead of that.
    check_dc_paths();
}

// The lookup is exact, so the caller must have lowered the name already.
int Circuit::find_node(const std::string& lower_name) const {
    if (is_ground(lower_name)) return -1;
    const auto it = node_index_.find(lower_name);
    return it == node_index_.end() ? -2 : it->second;
}

int Circuit::find_element(const std::string& upper_name) const {
    const auto it = element_index_.find(upper_name);
    return it == element_index_.end() ? -1 : it->second;
}

// Also usable after construction, since it reads only the netlist and the two index maps.
void Circuit::check_probe(const Probe& p) const {
    const SourceLocation where = netlist_.at(p.line);
    switch (p.kind) {
        case Probe::Kind::Voltage:
            // An empty name is an unused node of the probe and passes; a probe of one node
            // therefore needs no special case.
            for (const std::string* n : {&p.node, &p.node2}) {
                if (!n->empty() && find_node(*n) == -2) throw SimError(where, fmt::format("{}: there is no node '{}'", excerpt(p.label), excerpt(*n)));
            }
            break;
        case Probe::Kind::Current: {
            const int k = find_element(p.element);
            // Type 0 stands for a missing element. It equals none of the letters tested below, so
            // an unknown name ends in the "none of these" message.
            const char type = k >= 0 ? netlist_.elements[static_cast<std::size_t>(k)].type : 0;
            if (type == 'D') {
                throw SimError(where, fmt::format("{}: a device's current is {}:I", p.label, p.element));
            }
            if (type != 'V' && type != 'L' && type != 'R' && type != 'I') {
                throw SimError(where, fmt::format("{}: currents are recorded for V and I sources, inductors and "
                                                  "resistors; '{}' is none of these",
                                                  p.label, p.element));
            }
            break;
        }
        case Probe::Kind::DeviceOutput: {
            const int k = find_element(p.element);
            if (k < 0 || netlist_.elements[static_cast<std::size_t>(k)].type != 'D') {
                throw SimError(where, fmt::format("{}: there is no device '{}'", p.label, p.element));
            }
            break;
        }
    }
}

// All elements are joined before any node is judged, because a path to ground may be closed by the
// last element.
void Circuit::check_dc_paths() {
    // Union-find over nodes; slot node_count() stands for ground.
    const int ground = node_count();
    std::vector<int> parent(static_cast<std::size_t>(ground) + 1);
    std::iota(parent.begin(), parent.end(), 0);
    // Each step also points a at its grandparent, which shortens the chains for later searches.
    auto find = [&](int a) {
        while (parent[static_cast<std::size_t>(a)] != a) a = parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
        return a;
    };
    auto id = [&](int node) { return node < 0 ? ground : node; };
    // Counts terminals rather than elements: an element with both ends on one node adds two.
    std::vector<int> connections(static_cast<std::size_t>(ground), 0);
    // Zero means not seen yet; the line kept is that of the first element touching the node, used
    // to locate messages.
    std::vector<int> first_line(static_cast<std::size_t>(ground), 0);
    for (std::size_t k = 0; k < netlist_.elements.size(); ++k) {
        const Element& e = netlist_.elements[k];
        const auto& nodes = element_nodes_[k];
        for (int n : nodes) {
            if (n < 0) continue;
            ++connections[static_cast<std::size_t>(n)];
            if (first_line[static_cast<std::size_t>(n)] == 0) first_line[static_cast<std::size_t>(n)] = e.line;
        }
        // A DC path between the first two nodes: a resistance, a short or a
        // voltage, not a capacitor, a current source or a coupling.
        if (std::string_view("RLVDEHS").find(e.type) == std::string_view::npos) continue;
        // Joins the two roots, which does nothing if they are already one. With V1 from in to
        // ground, R1 from in to out and a capacitor from x to ground, in and out end up in
        // ground's set while x stays apart and is reported.
        parent[static_cast<std::size_t>(find(id(nodes[0])))] = find(id(nodes[1]));
    }
    for (int n = 0; n < node_count(); ++n) {
        if (find(n) != find(ground)) {
            throw SimError(netlist_.at(first_line[static_cast<std::size_t>(n)]),
                           fmt::format("node '{}' is floating: it has no DC path to ground", node_name(n)));
        }
        // A lone resistor from a to ground gives a DC path but one connection, so a passes the
        // test above and is warned about here.
        if (connections[static_cast<std::size_t>(n)] < 2) {
            warnings_.push_back(fmt::format("{}: node '{}' has only one connection",
                                            netlist_.at(first_line[static_cast<std::size_t>(n)]).text(), node_name(n)));
        }
    }
}

}  // namespace hostsim
