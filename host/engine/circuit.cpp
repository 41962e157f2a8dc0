#include "engine/circuit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/numbers.h"

namespace hostsim {
namespace {


// "V(node)" in any case: the node name in lower case, else empty.
std::string voltage_name(const std::string& text) {
    if (text.size() < 4) return {};
    if ((text[0] != 'V' && text[0] != 'v') || text[1] != '(' || text.back() != ')') return {};
    return to_lower(text.substr(2, text.size() - 3));
}

constexpr double kIdVoltage = 1.0;
constexpr double kIdSource = 2.0;

}  // namespace

// ---------------------------------------------------------------- Circuit

Circuit::Circuit(const Netlist& netlist, const PluginLibrary* plugin) : netlist_(netlist) {
    std::map<std::string, int> index;
    for (const Element& e : netlist.elements) {
        std::vector<int> nodes;
        for (const std::string& name : e.nodes) {
            if (is_ground(name)) {
                nodes.push_back(-1);
                continue;
            }
            auto [it, added] = index.emplace(name, static_cast<int>(node_names_.size()));
            if (added) node_names_.push_back(name);
            nodes.push_back(it->second);
        }
        element_nodes_.push_back(nodes);
    }
    if (netlist.elements.empty()) throw SimError(netlist.at(0), "the netlist has no elements");

    for (std::size_t k = 0; k < netlist.elements.size(); ++k) {
        const Element& e = netlist.elements[k];
        if (e.type != 'D') continue;
        const SourceLocation where = netlist.at(e.line);
        if (plugin == nullptr) throw SimError(where, e.name + ": no device plug-in is loaded");
        std::vector<std::string> values;
        for (const SchemaItem& p : plugin->parameters()) values.push_back(p.default_text);
        for (const DeviceParameter& p : e.parameters) {
            const int slot = plugin->parameter_index(p.name);
            if (slot < 0) {
                throw SimError(where, fmt::format("{}: the device has no parameter '{}' (hostsim --list shows them)",
                                                  e.name, p.name));
            }
            if (p.value.find(',') != std::string::npos) {
                throw SimError(where, fmt::format("{}: {}={}: a parameter value must not contain a comma", e.name,
                                                  p.name, p.value));
            }
            switch (classify_device_number(p.value)) {
                case DeviceNumber::Number:
                    break;
                case DeviceNumber::Meg:
                    throw SimError(where, fmt::format("{}: {}={}: the device does not know 'meg' (and reads M as milli); "
                                                      "write the exponent, e.g. 1e6",
                                                      e.name, p.name, p.value));
                case DeviceNumber::OutOfRange:
                    throw SimError(where, fmt::format("{}: {}={}: number out of the device's range", e.name, p.name, p.value));
                case DeviceNumber::Malformed:
                    throw SimError(where, fmt::format("{}: {}={}: bad number for the device (a number takes at most one "
                                                      "suffix letter f p n u m k g t, and no unit)",
                                                      e.name, p.name, p.value));
                case DeviceNumber::NotANumber: {
                    // A value to import: a node voltage or a source.
                    const std::string node = voltage_name(p.value);
                    if (!node.empty()) {
                        if (!is_ground(node) && index.find(node) == index.end()) {
                            throw SimError(where, fmt::format("{}: {}={}: there is no node '{}'", e.name, p.name, p.value, node));
                        }
                    } else {
                        const Element* source = netlist.find(to_upper(p.value));
                        if (source == nullptr || (source->type != 'V' && source->type != 'I')) {
                            throw SimError(where, fmt::format("{}: {}={}: neither a number nor V(node) nor the name of "
                                                              "a source",
                                                              e.name, p.name, p.value));
                        }
                    }
                    break;
                }
            }
            values[static_cast<std::size_t>(slot)] = p.value;
        }
        Device d;
        d.element = &e;
        d.anode = element_nodes_[k][0];
        d.cathode = element_nodes_[k][1];
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) d.parameter_list += ',';
            d.parameter_list += values[i];
        }
        d.instance = std::make_unique<PluginInstance>(*plugin, e.name, d.parameter_list);
        devices_.push_back(std::move(d));
    }

    for (const Analysis& a : netlist.analyses) {
        if (a.kind != Analysis::Kind::Dc) continue;
        const Element* s = netlist.find(a.sweep_source);
        if (s == nullptr || (s->type != 'V' && s->type != 'I')) {
            throw SimError(netlist.at(a.line), fmt::format(".dc: '{}' is not an independent source", a.sweep_source));
        }
    }
    for (const PrintRequest& r : netlist.prints) {
        for (const Probe& p : r.probes) check_probe(p);
    }
    check_dc_paths();
}

int Circuit::find_node(const std::string& lower_name) const {
    if (is_ground(lower_name)) return -1;
    for (std::size_t i = 0; i < node_names_.size(); ++i) {
        if (node_names_[i] == lower_name) return static_cast<int>(i);
    }
    return -2;
}

int Circuit::find_element(const std::string& upper_name) const {
    for (std::size_t i = 0; i < netlist_.elements.size(); ++i) {
        if (netlist_.elements[i].name == upper_name) return static_cast<int>(i);
    }
    return -1;
}

void Circuit::check_probe(const Probe& p) const {
    const SourceLocation where = netlist_.at(p.line);
    switch (p.kind) {
        case Probe::Kind::Voltage:
            for (const std::string* n : {&p.node, &p.node2}) {
                if (!n->empty() && find_node(*n) == -2) throw SimError(where, fmt::format("{}: there is no node '{}'", p.label, *n));
            }
            break;
        case Probe::Kind::Current: {
            const int k = find_element(p.element);
            const char type = k >= 0 ? netlist_.elements[static_cast<std::size_t>(k)].type : 0;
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

void Circuit::check_dc_paths() {
    // Union-find over nodes; slot node_count() stands for ground.
    const int ground = node_count();
    std::vector<int> parent(static_cast<std::size_t>(ground) + 1);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int a) {
        while (parent[static_cast<std::size_t>(a)] != a) a = parent[static_cast<std::size_t>(a)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(a)])];
        return a;
    };
    auto id = [&](int node) { return node < 0 ? ground : node; };
    std::vector<int> connections(static_cast<std::size_t>(ground), 0);
    std::vector<int> first_line(static_cast<std::size_t>(ground), 0);
    for (std::size_t k = 0; k < netlist_.elements.size(); ++k) {
        const Element& e = netlist_.elements[k];
        const auto& nodes = element_nodes_[k];
        for (int n : nodes) {
            if (n < 0) continue;
            ++connections[static_cast<std::size_t>(n)];
            if (first_line[static_cast<std::size_t>(n)] == 0) first_line[static_cast<std::size_t>(n)] = e.line;
        }
        if (e.type == 'C' || e.type == 'I') continue;  // no DC path through these
        parent[static_cast<std::size_t>(find(id(nodes[0])))] = find(id(nodes[1]));
    }
    for (int n = 0; n < node_count(); ++n) {
        if (find(n) != find(ground)) {
            throw SimError(netlist_.at(first_line[static_cast<std::size_t>(n)]),
                           fmt::format("node '{}' is floating: it has no DC path to ground", node_name(n)));
        }
        if (connections[static_cast<std::size_t>(n)] < 2) {
            warnings_.push_back(fmt::format("{}: node '{}' has only one connection",
                                            netlist_.at(first_line[static_cast<std::size_t>(n)]).text(), node_name(n)));
        }
    }
}

// ----------------------------------------------------------------- System

System::System(Circuit& circuit, Family family, const std::string& op_path, double tstep, double tstop,
               const Carry* seed)
    : circuit_(circuit), family_(family) {
    const Netlist& n = circuit.netlist();
    for (int i = 0; i < circuit.node_count(); ++i) unknowns_.push_back({"V(" + circuit.node_name(i) + ")", UnknownKind::Voltage, 0});
    stamps_.resize(n.elements.size());
    sources_.resize(n.elements.size());
    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        if (e.type == 'V' || e.type == 'L') {
            stamps_[k].branch = size();
            unknowns_.push_back({"I(" + e.name + ")", UnknownKind::Current, e.line});
        }
        if (e.type == 'V' || e.type == 'I') sources_[k] = SourceFunction(e.source, tstep, tstop);
        if (e.type == 'C') {
            stamps_[k].state = static_cast<int>(states_.size());
            states_.push_back({StateKind::Capacitor, static_cast<int>(k), 0});
        }
        if (e.type == 'L') {
            stamps_[k].state = static_cast<int>(states_.size());
            states_.push_back({StateKind::Inductor, static_cast<int>(k), 0});
        }
    }
    seed_x_.assign(unknowns_.size(), 0.0);
    present_x_ = &seed_x_;
    previous_provider_ = service_provider();
    set_service_provider(this);

    // Init and Setup of every device; its internal unknowns follow.
    auto& devices = circuit.devices();
    maps_.resize(devices.size());
    for (std::size_t d = 0; d < devices.size(); ++d) {
        PluginInstance& inst = *devices[d].instance;
        inst.init(family);
        DeviceMap& m = maps_[d];
        m.variable = {devices[d].anode, devices[d].cathode};
        for (int i = 0; i < inst.internal_count(); ++i) {
            m.variable.push_back(size());
            internal_unknowns_.push_back(size());
            unknowns_.push_back({fmt::format("{}#{}", inst.name(), i + 2), UnknownKind::Internal, devices[d].element->line});
        }
        m.solution.assign(static_cast<std::size_t>(inst.variable_count()), 0.0);
        m.derivative_scale.assign(static_cast<std::size_t>(inst.variable_count()), 0.0);
        m.state_base = static_cast<int>(states_.size());
        for (int v = 0; v < inst.variable_count(); ++v) states_.push_back({StateKind::DeviceVariable, static_cast<int>(d), v});
    }
    seed_x_.assign(unknowns_.size(), 0.0);
    if (seed != nullptr) {
        for (int i = 0; i < circuit.node_count() && static_cast<std::size_t>(i) < seed->shared.size(); ++i) {
            seed_x_[static_cast<std::size_t>(i)] = seed->shared[static_cast<std::size_t>(i)];
        }
    }
    for (std::size_t d = 0; d < devices.size(); ++d) devices[d].instance->setup(operating_point_path(op_path, d));
    build_pattern();
    for (auto& h : history_) h.assign(states_.size(), 0.0);
    history_rate_.assign(states_.size(), 0.0);
}

System::~System() {
    for (Device& d : circuit_.devices()) {
        try {
            d.instance->release();
        } catch (const SimError&) {
            // Reported by the calls that follow, if any.
        }
    }
    set_service_provider(previous_provider_);
}

std::string System::operating_point_path(const std::string& base, std::size_t device) const {
    if (base.empty()) return base;
    if (circuit_.devices().size() == 1) return base;
    return base + "." + circuit_.devices()[device].element->name;
}

void System::write_operating_points(const std::string& base) {
    for (std::size_t d = 0; d < circuit_.devices().size(); ++d) {
        circuit_.devices()[d].instance->write_operating_point(operating_point_path(base, d));
    }
}

void System::build_pattern() {
    const Netlist& n = circuit_.netlist();
    const int count = size();
    for (int i = 0; i < count; ++i) {
        if (unknowns_[static_cast<std::size_t>(i)].kind != UnknownKind::Current) pattern_.add(i, i);
    }
    auto pair = [&](int a, int b) {
        if (a >= 0) pattern_.add(a, a);
        if (b >= 0) pattern_.add(b, b);
        if (a >= 0 && b >= 0) {
            pattern_.add(a, b);
            pattern_.add(b, a);
        }
    };
    auto branch = [&](int a, int b, int k, bool self) {
        for (int node : {a, b}) {
            if (node < 0) continue;
            pattern_.add(node, k);
            pattern_.add(k, node);
        }
        if (self) pattern_.add(k, k);
    };
    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        const int a = circuit_.nodes_of(k)[0], b = circuit_.nodes_of(k)[1];
        if (e.type == 'R' || e.type == 'C') pair(a, b);
        if (e.type == 'V') branch(a, b, stamps_[k].branch, false);
        if (e.type == 'L') branch(a, b, stamps_[k].branch, true);
    }
    for (std::size_t d = 0; d < maps_.size(); ++d) {
        const DeviceMap& m = maps_[d];
        pair(m.variable[0], m.variable[1]);
        for (const auto& entry : circuit_.devices()[d].instance->entries()) {
            const int r = m.variable[static_cast<std::size_t>(entry.row)];
            const int c = m.variable[static_cast<std::size_t>(entry.column)];
            if (r >= 0 && c >= 0) pattern_.add(r, c);
        }
    }
    pattern_.finalize(count);

    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        const int a = circuit_.nodes_of(k)[0], b = circuit_.nodes_of(k)[1];
        Stamp& s = stamps_[k];
        if (e.type == 'R' || e.type == 'C') {
            s.slots[0] = pattern_.slot_or_none(a, a);
            s.slots[1] = pattern_.slot_or_none(a, b);
            s.slots[2] = pattern_.slot_or_none(b, a);
            s.slots[3] = pattern_.slot_or_none(b, b);
        } else if (e.type == 'V' || e.type == 'L') {
            s.slots[0] = pattern_.slot_or_none(a, s.branch);
            s.slots[1] = pattern_.slot_or_none(b, s.branch);
            s.slots[2] = pattern_.slot_or_none(s.branch, a);
            s.slots[3] = pattern_.slot_or_none(s.branch, b);
            if (e.type == 'L') s.slots[4] = pattern_.slot(s.branch, s.branch);
        }
    }
    for (std::size_t d = 0; d < maps_.size(); ++d) {
        DeviceMap& m = maps_[d];
        const int a = m.variable[0], c = m.variable[1];
        m.pin_slots[0] = pattern_.slot_or_none(a, a);
        m.pin_slots[1] = pattern_.slot_or_none(a, c);
        m.pin_slots[2] = pattern_.slot_or_none(c, a);
        m.pin_slots[3] = pattern_.slot_or_none(c, c);
        m.entry_slot.clear();
        for (const auto& entry : circuit_.devices()[d].instance->entries()) {
            m.entry_slot.push_back(pattern_.slot_or_none(m.variable[static_cast<std::size_t>(entry.row)],
                                                         m.variable[static_cast<std::size_t>(entry.column)]));
        }
    }
    node_diagonal_.clear();
    for (int i = 0; i < circuit_.node_count(); ++i) node_diagonal_.push_back(pattern_.slot(i, i));
    internal_diagonal_.clear();
    for (int u : internal_unknowns_) internal_diagonal_.push_back(pattern_.slot(u, u));
    solver_ = std::make_unique<KluSolver>(pattern_, family_ == Family::Ac);
}

Carry System::carry(const std::vector<double>& x) const {
    Carry c;
    // Nodes and element branches come first and have the same numbers in
    // every family.
    const auto shared = static_cast<std::size_t>(circuit_.node_count()) +
                        static_cast<std::size_t>(std::count_if(unknowns_.begin(), unknowns_.end(), [](const Unknown& u) {
                            return u.kind == UnknownKind::Current;
                        }));
    c.shared.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(shared));
    for (const DeviceMap& m : maps_) {
        std::vector<double> internal;
        for (std::size_t v = 2; v < m.variable.size(); ++v) internal.push_back(x[static_cast<std::size_t>(m.variable[v])]);
        c.internals.push_back(internal);
    }
    return c;
}

std::vector<double> System::adopt(const Carry& c) const {
    std::vector<double> out(unknowns_.size(), 0.0);
    for (std::size_t i = 0; i < c.shared.size() && i < out.size(); ++i) out[i] = c.shared[i];
    for (std::size_t d = 0; d < maps_.size() && d < c.internals.size(); ++d) {
        const auto& mine = maps_[d].variable;
        for (std::size_t v = 2; v < mine.size() && v - 2 < c.internals[d].size(); ++v) {
            out[static_cast<std::size_t>(mine[v])] = c.internals[d][v - 2];
        }
    }
    return out;
}

double System::state_value(int state, const std::vector<double>& x) const {
    const State& s = states_[static_cast<std::size_t>(state)];
    if (s.kind == StateKind::DeviceVariable) {
        return node_value(maps_[static_cast<std::size_t>(s.owner)].variable[static_cast<std::size_t>(s.variable)], x);
    }
    const auto k = static_cast<std::size_t>(s.owner);
    const Element& e = circuit_.netlist().elements[k];
    if (s.kind == StateKind::Capacitor) {
        return e.value * (node_value(circuit_.nodes_of(k)[0], x) - node_value(circuit_.nodes_of(k)[1], x));
    }
    return e.value * x[static_cast<std::size_t>(stamps_[k].branch)];
}

void System::set_sweep(int element, double value) {
    sweep_element_ = element;
    sweep_value_ = value;
}

double System::source_value(std::size_t element, double time) const {
    if (static_cast<int>(element) == sweep_element_) return sweep_value_;
    if (family_ == Family::Dc) return sources_[element].dc();
    return sources_[element].at(time);
}

std::vector<double> System::breakpoints(double tstop) const {
    std::vector<double> all;
    for (std::size_t k = 0; k < sources_.size(); ++k) {
        const char t = circuit_.netlist().elements[k].type;
        if (t != 'V' && t != 'I') continue;
        const auto b = sources_[k].breakpoints(tstop);
        all.insert(all.end(), b.begin(), b.end());
    }
    all.push_back(tstop);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

PluginInstance::StepRequest System::assemble(const std::vector<double>& x, const Point& p, std::vector<double>& f,
                                             std::vector<double>& jac, std::vector<double>& scale) {
    const Netlist& n = circuit_.netlist();
    const bool dynamic = p.coefficient != 0.0;
    const double a = p.coefficient;
    std::fill(f.begin(), f.end(), 0.0);
    std::fill(jac.begin(), jac.end(), 0.0);
    std::fill(scale.begin(), scale.end(), 0.0);
    auto add_f = [&](int row, double v) {
        if (row < 0) return;
        f[static_cast<std::size_t>(row)] += v;
        scale[static_cast<std::size_t>(row)] = std::max(scale[static_cast<std::size_t>(row)], std::fabs(v));
    };
    auto add_j = [&](int slot, double v) {
        if (slot >= 0) jac[static_cast<std::size_t>(slot)] += v;
    };
    // Time derivative of a state by the present integration formula.
    auto rate = [&](int state, double value) {
        const auto s = static_cast<std::size_t>(state);
        return a * value + p.previous * history_[0][s] + p.previous2 * history_[1][s] + p.rate * history_rate_[s];
    };
    present_x_ = &x;
    present_time_ = p.time;

    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        const int na = circuit_.nodes_of(k)[0], nb = circuit_.nodes_of(k)[1];
        const Stamp& s = stamps_[k];
        const double v = node_value(na, x) - node_value(nb, x);
        switch (e.type) {
            case 'R': {
                const double g = 1.0 / e.value;
                add_f(na, g * v);
                add_f(nb, -g * v);
                add_j(s.slots[0], g);
                add_j(s.slots[1], -g);
                add_j(s.slots[2], -g);
                add_j(s.slots[3], g);
                break;
            }
            case 'C': {
                if (!dynamic) break;
                const double i = rate(s.state, e.value * v);
                const double g = e.value * a;
                add_f(na, i);
                add_f(nb, -i);
                add_j(s.slots[0], g);
                add_j(s.slots[1], -g);
                add_j(s.slots[2], -g);
                add_j(s.slots[3], g);
                break;
            }
            case 'L':
            case 'V': {
                const double i = x[static_cast<std::size_t>(s.branch)];
                add_f(na, i);
                add_f(nb, -i);
                add_j(s.slots[0], 1.0);
                add_j(s.slots[1], -1.0);
                add_j(s.slots[2], 1.0);
                add_j(s.slots[3], -1.0);
                if (e.type == 'V') {
                    const double value = p.source_scale * source_value(k, p.time);
                    add_f(s.branch, v);
                    add_f(s.branch, -value);
                } else {
                    add_f(s.branch, v);
                    if (dynamic) {
                        add_f(s.branch, -rate(s.state, e.value * i));
                        add_j(s.slots[4], -e.value * a);
                    }
                }
                break;
            }
            case 'I': {
                const double value = p.source_scale * source_value(k, p.time);
                add_f(na, value);
                add_f(nb, -value);
                break;
            }
            default:
                break;
        }
    }
    if (p.gmin > 0.0) {
        for (int i = 0; i < circuit_.node_count(); ++i) {
            add_f(i, p.gmin * x[static_cast<std::size_t>(i)]);
            add_j(node_diagonal_[static_cast<std::size_t>(i)], p.gmin);
        }
        for (std::size_t k = 0; k < internal_unknowns_.size(); ++k) {
            add_f(internal_unknowns_[k], p.gmin * x[static_cast<std::size_t>(internal_unknowns_[k])]);
            add_j(internal_diagonal_[k], p.gmin);
        }
    }

    auto& devices = circuit_.devices();
    for (std::size_t d = 0; d < devices.size(); ++d) {
        DeviceMap& m = maps_[d];
        PluginInstance& inst = *devices[d].instance;
        for (std::size_t v = 0; v < m.variable.size(); ++v) m.solution[v] = node_value(m.variable[v], x);
        ++evaluations_;
        const auto request = inst.evaluate(m.solution, p.time, p.step, a, p.min_step);
        if (request.asked) return request;
        // A conductance gmin between the pins, as across every junction.
        const double g = circuit_.options().gmin;
        const double vd = m.solution[0] - m.solution[1];
        add_f(m.variable[0], g * vd);
        add_f(m.variable[1], -g * vd);
        add_j(m.pin_slots[0], g);
        add_j(m.pin_slots[1], -g);
        add_j(m.pin_slots[2], -g);
        add_j(m.pin_slots[3], g);
        const auto& entries = inst.entries();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const auto& entry = entries[k];
            add_j(m.entry_slot[k], entry.value);
            const int row = m.variable[static_cast<std::size_t>(entry.row)];
            if (row < 0 || (entry.flags & UDM_FLAG_LINEARISED) != 0) continue;
            const auto col = static_cast<std::size_t>(entry.column);
            if ((entry.flags & UDM_FLAG_DERIVATIVE) != 0) {
                // value = c * a: the term is c times the discretised derivative.
                if (!dynamic) continue;
                const double c = entry.value / a;
                m.derivative_scale[col] = std::max(m.derivative_scale[col], std::fabs(c));
                add_f(row, c * rate(m.state_base + static_cast<int>(col), m.solution[col]));
            } else {
                add_f(row, entry.value * m.solution[col]);
            }
        }
        const auto& rhs = inst.rhs();
        for (std::size_t r = 0; r < m.variable.size(); ++r) add_f(m.variable[r], -rhs[r]);
    }
    return {};
}

NewtonOutcome System::newton(std::vector<double>& x, const Point& p, int max_iterations) {
    const Options& o = circuit_.options();
    const std::size_t n = unknowns_.size();
    std::vector<double> f(n), jac(static_cast<std::size_t>(pattern_.nonzeros())), scale(n), dx(n);
    NewtonOutcome out;
    for (int it = 1; it <= max_iterations; ++it) {
        out.iterations = it;
        const auto request = assemble(x, p, f, jac, scale);
        if (request.asked) {
            out.status = NewtonOutcome::Status::StepRequest;
            out.proposed_step = request.step;
            return out;
        }
        if (!solver_->factor(jac)) {
            out.status = NewtonOutcome::Status::Singular;
            out.worst = solver_->singular_column();
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) dx[i] = -f[i];
        solver_->solve(dx);
        bool converged = true;
        double worst_ratio = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(dx[i])) {
                out.status = NewtonOutcome::Status::NotConverged;
                out.worst = static_cast<int>(i);
                return out;
            }
            const UnknownKind kind = unknowns_[i].kind;
            const double xi = x[i] + dx[i];
            const double tol = o.reltol * std::max(std::fabs(x[i]), std::fabs(xi)) +
                               (kind == UnknownKind::Voltage ? o.vntol : o.abstol);
            // Node rows are currents; branch rows of sources and inductors are voltages.
            const double ftol = o.reltol * scale[i] + (kind == UnknownKind::Current ? o.vntol : o.abstol);
            const double ratio = std::max(std::fabs(dx[i]) / tol, std::fabs(f[i]) / ftol);
            if (ratio > 1.0) converged = false;
            if (ratio > worst_ratio) {
                worst_ratio = ratio;
                out.worst = static_cast<int>(i);
            }
            x[i] = xi;
        }
        if (converged) {
            // The devices see the accepted solution once more, so that their
            // outputs and bookkeeping belong to it rather than to the
            // iterate before the last correction.
            if (!circuit_.devices().empty()) {
                const auto last = assemble(x, p, f, jac, scale);
                if (last.asked) {
                    out.status = NewtonOutcome::Status::StepRequest;
                    out.proposed_step = last.step;
                    return out;
                }
            }
            out.status = NewtonOutcome::Status::Converged;
            return out;
        }
    }
    out.status = NewtonOutcome::Status::NotConverged;
    return out;
}

void System::throw_singular(int column, const std::string& what) const {
    if (column >= 0 && column < size()) {
        const Unknown& u = unknowns_[static_cast<std::size_t>(column)];
        int line = u.line;
        if (line == 0) {
            // A node: name the first element that touches it.
            for (std::size_t k = 0; k < circuit_.netlist().elements.size() && line == 0; ++k) {
                for (int node : circuit_.nodes_of(k)) {
                    if (node == column) line = circuit_.netlist().elements[k].line;
                }
            }
        }
        throw SimError(circuit_.netlist().at(line),
                       fmt::format("{}: singular matrix: {} is not determined (a loop of voltage sources or inductors, "
                                   "a cut set of current sources or capacitors, or a device with no equation for it)",
                                   what, u.name));
    }
    throw SimError(circuit_.netlist().at(0), what + ": singular matrix");
}

bool System::gmin_stepping(std::vector<double>& x, const Point& base, int limit) {
    // A large conductance to ground everywhere, reduced in steps to none.
    auto ok = [](const NewtonOutcome& o) { return o.status == NewtonOutcome::Status::Converged; };
    Point p = base;
    p.gmin = 1e-2;
    if (!ok(newton(x, p, limit))) return false;
    double factor = 10.0;
    while (p.gmin > 0.0 && factor > 1.01) {
        const double next = p.gmin / factor < 1e-13 ? 0.0 : p.gmin / factor;
        std::vector<double> saved = x;
        Point q = p;
        q.gmin = next;
        if (ok(newton(x, q, limit))) {
            p.gmin = next;
            factor = std::min(factor * 2.0, 10.0);
        } else {
            x = saved;
            factor = std::sqrt(factor);
        }
    }
    return p.gmin == 0.0;
}

void System::solve_dc(std::vector<double>& x, const Point& base, const std::string& what) {
    const int limit = circuit_.options().itl1;
    const std::vector<double> start = x;
    NewtonOutcome r = newton(x, base, limit);
    if (r.status == NewtonOutcome::Status::Converged) return;
    if (r.status == NewtonOutcome::Status::Singular && circuit_.devices().empty()) throw_singular(r.worst, what);
    const int first_worst = r.worst;

    x = start;
    if (gmin_stepping(x, base, limit)) return;

    // Source stepping: every source ramped up from zero.
    auto ok = [](const NewtonOutcome& o) { return o.status == NewtonOutcome::Status::Converged; };
    x = start;
    Point p = base;
    double scale = 0.0, step = 0.1;
    p.source_scale = 0.0;
    if (ok(newton(x, p, limit))) {
        while (scale < 1.0 && step > 1e-4) {
            const double next = std::min(1.0, scale + step);
            std::vector<double> saved = x;
            p.source_scale = next;
            if (ok(newton(x, p, limit))) {
                scale = next;
                step *= 1.5;
            } else {
                x = saved;
                step *= 0.25;
            }
        }
        if (scale >= 1.0) return;
    }
    if (r.status == NewtonOutcome::Status::Singular) throw_singular(first_worst, what);
    const std::string worst = first_worst >= 0 ? unknowns_[static_cast<std::size_t>(first_worst)].name : "?";
    throw SimError(circuit_.netlist().at(0), fmt::format("{}: no convergence (Newton, gmin stepping and source "
                                                         "stepping all failed; slowest unknown {})",
                                                         what, worst));
}

void System::start_history(const std::vector<double>& x, double time) {
    for (std::size_t s = 0; s < states_.size(); ++s) {
        const double v = state_value(static_cast<int>(s), x);
        for (auto& h : history_) h[s] = v;
        history_rate_[s] = 0.0;
    }
    for (double& t : history_time_) t = time;
    history_count_ = 1;
}

void System::accept(const std::vector<double>& x, const Point& p) {
    for (std::size_t s = 0; s < states_.size(); ++s) {
        const double v = state_value(static_cast<int>(s), x);
        const double r = p.coefficient == 0.0 ? 0.0
                                              : p.coefficient * v + p.previous * history_[0][s] +
                                                    p.previous2 * history_[1][s] + p.rate * history_rate_[s];
        for (int k = 3; k > 0; --k) history_[k][s] = history_[k - 1][s];
        history_[0][s] = v;
        history_rate_[s] = r;
    }
    for (int k = 3; k > 0; --k) history_time_[k] = history_time_[k - 1];
    history_time_[0] = p.time;
    history_count_ = std::min(history_count_ + 1, 4);
}

std::string System::describe_state(int state) const {
    if (state < 0) return "?";
    const State& s = states_[static_cast<std::size_t>(state)];
    if (s.kind == StateKind::DeviceVariable) {
        return fmt::format("{} variable {}", circuit_.devices()[static_cast<std::size_t>(s.owner)].element->name, s.variable);
    }
    const Element& e = circuit_.netlist().elements[static_cast<std::size_t>(s.owner)];
    return s.kind == StateKind::Capacitor ? "charge of " + e.name : "flux of " + e.name;
}

void set_integration(Point& p, Integration method, double h, double h1) {
    p.previous2 = 0.0;
    p.rate = 0.0;
    switch (method) {
        case Integration::BackwardEuler:
            p.coefficient = 1.0 / h;
            p.previous = -1.0 / h;
            break;
        case Integration::Trapezoidal:
            p.coefficient = 2.0 / h;
            p.previous = -2.0 / h;
            p.rate = -1.0;
            break;
        case Integration::Gear2:
            // Second-order backward differences on a variable grid.
            p.coefficient = (2.0 * h + h1) / (h * (h + h1));
            p.previous = -(h + h1) / (h * h1);
            p.previous2 = h / (h1 * (h + h1));
            break;
    }
}

double error_constant(Integration method) {
    switch (method) {
        case Integration::BackwardEuler: return 0.5;
        case Integration::Trapezoidal: return 1.0 / 12.0;
        case Integration::Gear2: return 2.0 / 9.0;
    }
    return 1.0;
}

double System::truncation_ratio(const std::vector<double>& x, const Point& p, Integration method, int* worst) const {
    const Options& o = circuit_.options();
    constexpr double kLarge = 1e30;
    if (worst != nullptr) *worst = -1;
    const int order = method == Integration::BackwardEuler ? 1 : 2;
    if (history_count_ < order + 1) return kLarge;
    // The (order+1)-th derivative is (order+1)! times the divided
    // difference over order+2 points.
    const double constant = error_constant(method) * (order == 1 ? 2.0 : 6.0);
    const double times[4] = {p.time, history_time_[0], history_time_[1], history_time_[2]};
    double ratio = kLarge;
    for (std::size_t s = 0; s < states_.size(); ++s) {
        const State& st = states_[s];
        double abs_rate = st.kind == StateKind::Inductor ? o.vntol : o.abstol;
        if (st.kind == StateKind::DeviceVariable) {
            const double scale = maps_[static_cast<std::size_t>(st.owner)].derivative_scale[static_cast<std::size_t>(st.variable)];
            if (scale == 0.0) continue;  // no derivative of this variable
            abs_rate /= scale;
        }
        const double now = state_value(static_cast<int>(s), x);
        double dd[4] = {now, history_[0][s], history_[1][s], history_[2][s]};
        for (int level = 1; level <= order + 1; ++level) {
            for (int i = 0; i + level <= order + 1; ++i) {
                const double span = times[i] - times[i + level];
                dd[i] = span != 0.0 ? (dd[i] - dd[i + 1]) / span : 0.0;
            }
        }
        const double error = constant * std::fabs(dd[0]) * std::pow(p.step, order + 1);
        if (error <= 0.0) continue;
        const double value = std::max(std::fabs(now), std::fabs(history_[0][s]));
        const double present_rate = p.coefficient * now + p.previous * history_[0][s] + p.previous2 * history_[1][s] +
                                    p.rate * history_rate_[s];
        const double rate = std::max(std::fabs(present_rate), std::fabs(history_rate_[s]));
        // Allowed: a relative error of the flow over the step, or of the
        // quantity itself, whichever is larger.
        const double tol = o.trtol * std::max(p.step * (abs_rate + o.reltol * rate), o.reltol * value + o.chgtol);
        const double r = tol / error;
        if (r < ratio) {
            ratio = r;
            if (worst != nullptr) *worst = static_cast<int>(s);
        }
    }
    return ratio;
}

void System::solve_ac(double frequency, std::vector<std::complex<double>>& x) {
    const Netlist& n = circuit_.netlist();
    const double w = 2.0 * std::numbers::pi * frequency;
    const std::size_t count = unknowns_.size();
    std::vector<double> values(2 * static_cast<std::size_t>(pattern_.nonzeros()), 0.0);
    std::vector<double> rhs(2 * count, 0.0);
    auto add = [&](int slot, double re, double im) {
        if (slot < 0) return;
        values[2 * static_cast<std::size_t>(slot)] += re;
        values[2 * static_cast<std::size_t>(slot) + 1] += im;
    };
    auto add_rhs = [&](int row, std::complex<double> v) {
        if (row < 0) return;
        rhs[2 * static_cast<std::size_t>(row)] += v.real();
        rhs[2 * static_cast<std::size_t>(row) + 1] += v.imag();
    };
    for (std::size_t k = 0; k < n.elements.size(); ++k) {
        const Element& e = n.elements[k];
        const Stamp& s = stamps_[k];
        const int na = circuit_.nodes_of(k)[0], nb = circuit_.nodes_of(k)[1];
        const std::complex<double> stimulus =
            e.source.has_ac ? std::polar(e.source.ac_magnitude, e.source.ac_phase_deg * std::numbers::pi / 180.0) : 0.0;
        switch (e.type) {
            case 'R':
            case 'C': {
                const double re = e.type == 'R' ? 1.0 / e.value : 0.0;
                const double im = e.type == 'C' ? w * e.value : 0.0;
                add(s.slots[0], re, im);
                add(s.slots[1], -re, -im);
                add(s.slots[2], -re, -im);
                add(s.slots[3], re, im);
                break;
            }
            case 'V':
            case 'L':
                add(s.slots[0], 1.0, 0.0);
                add(s.slots[1], -1.0, 0.0);
                add(s.slots[2], 1.0, 0.0);
                add(s.slots[3], -1.0, 0.0);
                if (e.type == 'L') add(s.slots[4], 0.0, -w * e.value);
                if (e.type == 'V') add_rhs(s.branch, stimulus);
                break;
            case 'I':
                add_rhs(na, -stimulus);
                add_rhs(nb, stimulus);
                break;
            default:
                break;
        }
    }
    auto& devices = circuit_.devices();
    present_x_ = &seed_x_;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        DeviceMap& m = maps_[d];
        PluginInstance& inst = *devices[d].instance;
        std::fill(m.solution.begin(), m.solution.end(), 0.0);
        ++evaluations_;
        inst.evaluate(m.solution, frequency, 0.0, 0.0, 0.0);
        const double g = circuit_.options().gmin;
        add(m.pin_slots[0], g, 0.0);
        add(m.pin_slots[1], -g, 0.0);
        add(m.pin_slots[2], -g, 0.0);
        add(m.pin_slots[3], g, 0.0);
        const auto& entries = inst.entries();
        for (std::size_t k = 0; k < entries.size(); ++k) add(m.entry_slot[k], entries[k].value, entries[k].imag);
        const auto& b = inst.rhs();
        for (std::size_t r = 0; r < m.variable.size(); ++r) add_rhs(m.variable[r], {b[2 * r], b[2 * r + 1]});
    }
    if (!solver_->factor(values)) throw_singular(solver_->singular_column(), fmt::format("AC analysis at {} Hz", frequency));
    solver_->solve(rhs);
    x.resize(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = {rhs[2 * i], rhs[2 * i + 1]};
}

double System::probe(const Probe& p, const std::vector<double>& x) const {
    switch (p.kind) {
        case Probe::Kind::Voltage:
            return node_value(circuit_.find_node(p.node), x) - (p.node2.empty() ? 0.0 : node_value(circuit_.find_node(p.node2), x));
        case Probe::Kind::Current: {
            const auto k = static_cast<std::size_t>(circuit_.find_element(p.element));
            const Element& e = circuit_.netlist().elements[k];
            if (e.type == 'R') {
                return (node_value(circuit_.nodes_of(k)[0], x) - node_value(circuit_.nodes_of(k)[1], x)) / e.value;
            }
            if (e.type == 'I') return source_value(k, present_time_);
            return x[static_cast<std::size_t>(stamps_[k].branch)];
        }
        case Probe::Kind::DeviceOutput:
            break;
    }
    return 0.0;
}

std::complex<double> System::probe_ac(const Probe& p, const std::vector<std::complex<double>>& x, double) const {
    auto node = [&](const std::string& name) -> std::complex<double> {
        if (name.empty()) return 0.0;
        const int i = circuit_.find_node(name);
        return i < 0 ? 0.0 : x[static_cast<std::size_t>(i)];
    };
    if (p.kind == Probe::Kind::Voltage) return node(p.node) - node(p.node2);
    if (p.kind == Probe::Kind::Current) {
        const auto k = static_cast<std::size_t>(circuit_.find_element(p.element));
        const Element& e = circuit_.netlist().elements[k];
        if (e.type == 'R') {
            const int a = circuit_.nodes_of(k)[0], b = circuit_.nodes_of(k)[1];
            const std::complex<double> va = a < 0 ? 0.0 : x[static_cast<std::size_t>(a)];
            const std::complex<double> vb = b < 0 ? 0.0 : x[static_cast<std::size_t>(b)];
            return (va - vb) / e.value;
        }
        if (e.type == 'I') {
            return e.source.has_ac ? std::polar(e.source.ac_magnitude, e.source.ac_phase_deg * std::numbers::pi / 180.0) : 0.0;
        }
        return x[static_cast<std::size_t>(stamps_[k].branch)];
    }
    return 0.0;
}

int System::lookup_output(const Probe& p) {
    for (Device& d : circuit_.devices()) {
        if (d.element->name != p.element) continue;
        const int index = d.instance->lookup_output(p.output);
        if (index <= 0) {
            throw SimError(circuit_.netlist().at(p.line), fmt::format("{}: the device has no output '{}'", p.label, p.output));
        }
        return index;
    }
    throw SimError(circuit_.netlist().at(p.line), fmt::format("{}: there is no device '{}'", p.label, p.element));
}

double System::read_output(const Probe& p, int index) {
    for (Device& d : circuit_.devices()) {
        if (d.element->name == p.element) return d.instance->read_output(index);
    }
    return 0.0;
}

bool System::resolve(const std::string& name, double ids[2]) {
    std::string text = name;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    const std::string node = voltage_name(text);
    if (!node.empty()) {
        const int i = circuit_.find_node(node);
        if (i == -2) return false;
        ids[0] = kIdVoltage;
        ids[1] = i;
        return true;
    }
    const int k = circuit_.find_element(to_upper(text));
    if (k < 0) return false;
    const char type = circuit_.netlist().elements[static_cast<std::size_t>(k)].type;
    if (type != 'V' && type != 'I') return false;
    ids[0] = kIdSource;
    ids[1] = k;
    return true;
}

double System::fetch(const double ids[2]) {
    const int index = static_cast<int>(ids[1]);
    if (ids[0] == kIdVoltage) {
        if (index < 0 || index >= circuit_.node_count()) return 0.0;
        return (*present_x_)[static_cast<std::size_t>(index)];
    }
    if (ids[0] == kIdSource && index >= 0 && static_cast<std::size_t>(index) < sources_.size()) {
        return source_value(static_cast<std::size_t>(index), present_time_);
    }
    return 0.0;
}

std::string System::instance_name(UdmHandle state) {
    for (const Device& d : circuit_.devices()) {
        if (d.instance->state_handle() == state) return d.element->name;
    }
    return {};
}

}  // namespace hostsim
