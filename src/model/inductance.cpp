// The stray inductance in series with the device and the damping branch that
// damps its loop with the junction capacitance.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

// The junction capacitance law relative to C0, without floors.
double relative_capacitance(const InstanceState& state, double v) {
    const CapacitanceShape shape = CapacitanceShape::of(state);
    return v < 0.0 ? shape.depletion(v) : shape.forward(v);
}

}  // namespace

void ComputeDampingResistance(InstanceState& state) {
    if (state.damping_done) return;
    state.damping_done = 1;
    // The characteristic impedance of L with the junction capacitance at half
    // the nominal blocking voltage, times the damping factor.
    const double capacitance = param(state, Param::C0_JNCT) * relative_capacitance(state, -param(state, Param::VNOM) / 2.0);
    const double l = param(state, Param::L);
    state.RS_DAMP = capacitance > 0.0 && l > 0.0 ? std::sqrt(l / capacitance) * std::fabs(param(state, Param::DAMPING)) : 0.0;
}

void StampInductance(Evaluation& e) {
    const double l = e.parameter(Param::L);
    if (e.state.dynamic_on && e.transient() && l > kAbsent) {
        e.matrix.add_flags(Inductance, FlagDerivative);
        e.matrix.set(Inductance, -(e.integration * l));
    } else {
        e.matrix.set(Inductance, 0.0);
    }
}

void StampDampingBranch(Evaluation& e) {
    const InstanceState& state = e.state;
    const double p = state.polarity;
    SetIncidence(e.matrix, DampingLeavesInner, p);
    const bool damped = state.dynamic_on && !state.cap_floor && state.RS_DAMP > kAbsent;
    e.matrix.set(DampingResistance, damped ? -state.RS_DAMP : 0.0);
}

}  // namespace diode
