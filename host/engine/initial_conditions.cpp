// Initial conditions of a transient: the .ic nodes held while its operating
// point is solved, or, under uic, the vector and the history it starts from.
#include "engine/elements/hold.h"
#include "engine/system.h"

namespace hostsim {

// Nodes that no .ic names start at 0 V. If a node is named twice, the later value overwrites the
// earlier one.
Carry initial_voltages(const Circuit& circuit) {
    Carry c;
    c.shared.assign(static_cast<std::size_t>(circuit.node_count()), 0.0);
    for (const InitialCondition& ic : circuit.netlist().initial_conditions) {
        c.shared[static_cast<std::size_t>(circuit.find_node(ic.node))] = ic.value;
    }
    return c;
}

// Adds nothing without .ic lines or for the AC family, so node_hold_ then stays as it was.
// Otherwise elements_ owns the new element and node_hold_ merely points to it, for
// hold_initial_conditions to switch.
void System::add_node_hold() {
    const auto& conditions = circuit_.netlist().initial_conditions;
    if (conditions.empty() || family_ == Family::Ac) return;
    std::vector<int> nodes;
    std::vector<double> values;
    for (const InitialCondition& ic : conditions) {
        nodes.push_back(circuit_.find_node(ic.node));
        values.push_back(ic.value);
    }
    auto hold = std::make_unique<NodeHold>(std::move(nodes), std::move(values));
    node_hold_ = hold.get();
    elements_.push_back(std::move(hold));
}

void System::hold_initial_conditions(bool on) {
    if (node_hold_ != nullptr) node_hold_->hold(on);
}

// The order matters: adopt builds the full vector from the voltages first, then the elements'
// start_unknowns work on it.
std::vector<double> System::initial_conditions(const Carry& voltages) const {
    std::vector<double> x = adopt(voltages);
    for (const auto& e : elements_) e->start_unknowns(x);
    return x;
}

void System::start_history_at_initial_conditions(const std::vector<double>& x) {
    // The values come from x first, so that start_dynamics works on a filled table. history_.start
    // then copies the result into all its older values with zero rates, at time 0.
    dynamics_.write(x, dynamic_now_);
    for (const auto& e : elements_) e->start_dynamics(dynamic_now_);
    history_.start(dynamic_now_, 0.0);
}

}  // namespace hostsim
