/*
 * Loads linear sources whose output is a gain times a controlling value, either the voltage across
 * two further nodes or the branch current of a voltage source. The voltage kind has a branch
 * current and an equation of its own, while the current kind adds directly to the rows of its two
 * nodes. Slots are reserved and bound by c_, d_ and branch_, so link() and add_unknowns() must
 * come before reserve() and bind().
 */
#include "engine/elements/controlled.h"

#include <stdexcept>

#include "engine/elements/source.h"

namespace hostsim {

ControlledSource::ControlledSource(const Element& element, const std::vector<int>& nodes)
    : TwoTerminal(element, nodes[0], nodes[1]), gain_(element.value) {
    if (nodes.size() == 4) {
        c_ = nodes[2];
        d_ = nodes[3];
    }
}

void ControlledSource::link(const ElementLookup& find) {
    if (element_.controls.empty()) return;
    const auto* source = dynamic_cast<const VoltageSource*>(&find(element_.controls[0]));
    if (source == nullptr) throw std::logic_error(element_.name + ": the controlling element is no voltage source");
    // A controlling current is thus addressed by its unknown just like a node voltage. The index
    // is copied, so the source must have its branch by now.
    c_ = source->branch();
}

void ControlledVoltageSource::add_unknowns(std::vector<Unknown>& unknowns) {
    branch_ = add_branch_current(unknowns, element_);
}

void ControlledVoltageSource::reserve(SparsePattern& pattern) const {
    BranchSlots::reserve(pattern, a_, b_, branch_);
    // The control enters the branch equation alone, hence -1 for the second row.
    PairSlots::reserve(pattern, branch_, -1, c_, d_);
}

void ControlledVoltageSource::bind(const SparsePattern& pattern) {
    incidence_.bind(pattern, a_, b_, branch_);
    control_slots_.bind(pattern, branch_, -1, c_, d_);
}

PluginInstance::StepRequest ControlledVoltageSource::load(Assembly& assembly) {
    assembly.add_current(a_, b_, assembly.value(branch_));
    assembly.add_incidence(incidence_);
    assembly.add_residual(branch_, assembly.across(a_, b_));
    // Completes the branch equation, output voltage minus gain times control equals zero: with
    // gain 10, control 0.2 and 1.5 across the output, the residual is 1.5 - 2 = -0.5.
    assembly.add_residual(branch_, -gain_ * control(assembly));
    assembly.add_conductance(control_slots_, -gain_);
    return {};
}

void ControlledVoltageSource::load_ac(AcAssembly& assembly) {
    assembly.add_incidence(incidence_);
    assembly.add_admittance(control_slots_, -gain_);
}

void ControlledCurrentSource::reserve(SparsePattern& pattern) const { PairSlots::reserve(pattern, a_, b_, c_, d_); }
void ControlledCurrentSource::bind(const SparsePattern& pattern) { slots_.bind(pattern, a_, b_, c_, d_); }

PluginInstance::StepRequest ControlledCurrentSource::load(Assembly& assembly) {
    assembly.add_current(a_, b_, gain_ * control(assembly));
    // The current is linear in the control, so its derivative is the gain at any operating point,
    // and load_ac uses the same number.
    assembly.add_conductance(slots_, gain_);
    return {};
}

void ControlledCurrentSource::load_ac(AcAssembly& assembly) { assembly.add_admittance(slots_, gain_); }

}  // namespace hostsim
