/*
 * Loads the switch as a plain conductance and answers, from solutions handed to it, which state
 * the control asks for and where in a step it changes. Neither query alters the switch; the state
 * moves only through `set_on`.
 */
#include "engine/elements/switch.h"

#include <algorithm>

namespace hostsim {

// Needs at least four nodes: the two switched ones, then the control pair.
Switch::Switch(const Element& element, const std::vector<int>& nodes, double gmin)
    : TwoTerminal(element, nodes[0], nodes[1]),
      c_(nodes[2]),
      d_(nodes[3]),
      on_conductance_(1.0 / element.switch_parameters.ron),
      off_conductance_(element.switch_parameters.roff ? 1.0 / *element.switch_parameters.roff : gmin),
      on_threshold_(element.switch_parameters.vt + element.switch_parameters.vh),
      off_threshold_(element.switch_parameters.vt - element.switch_parameters.vh),
      on_(element.switch_parameters.on) {}

void Switch::reserve(SparsePattern& pattern) const { PairSlots::reserve(pattern, a_, b_); }
void Switch::bind(const SparsePattern& pattern) { slots_.bind(pattern, a_, b_); }

PluginInstance::StepRequest Switch::load(Assembly& assembly) {
    assembly.add_current(a_, b_, conductance() * assembly.across(a_, b_));
    assembly.add_conductance(slots_, conductance());
    return {};
}

void Switch::load_ac(AcAssembly& assembly) { assembly.add_admittance(slots_, conductance()); }

bool Switch::state_at(const std::vector<double>& x) const {
    const double v = control(x);
    // Both comparisons are strict, so a control exactly on a threshold keeps the present state.
    if (v > on_threshold_) return true;
    if (v < off_threshold_) return false;
    return on_;
}

std::optional<double> Switch::crossing(const std::vector<double>& before, const std::vector<double>& after) const {
    if (state_at(after) == on_) return std::nullopt;
    const double threshold = on_ ? off_threshold_ : on_threshold_;
    const double v0 = control(before), v1 = control(after);
    // The state can differ although the control stood still, if it was already past the threshold.
    // There is no line to interpolate then, so the change is put at the end of the step.
    if (v1 == v0) return 1.0;
    // With a threshold of 1.2, a control going from 0.8 to 1.6 gives 0.4 / 0.8 = 0.5. The clamp
    // handles a control already past the threshold at the start: 1.3 to 1.5 would give -0.5 and
    // yields 0.
    return std::clamp((threshold - v0) / (v1 - v0), 0.0, 1.0);
}

}  // namespace hostsim
