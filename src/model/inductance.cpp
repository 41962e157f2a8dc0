// The stray inductance in series with the device and the damping branch that
// damps its loop with the junction capacitance.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

enum : int {
    Inductance = 10,
    DampingFirst = 50,  // 50 to 53: the branch's incidence
    DampingResistance = 54,
};

// The junction capacitance law relative to C0, without floors.
double relative_capacitance(const InstanceState& s, double v) {
    const double vd = param(s, Param::VDIFF_JNCT);
    const double a = param(s, Param::ALPHA_JNCT);
    const double f = param(s, Param::DELTA_JNCT);
    if (v < 0.0) return f + (1.0 - f) / std::pow(1.0 - v / vd, a);
    return 2.0 - std::exp(-v / (vd / (1.0 - f) / a));
}

}  // namespace

void ComputeDampingResistance(InstanceState& s) {
    if (s.damping_done) return;
    s.damping_done = 1;
    // The characteristic impedance of L with the junction capacitance at half
    // the nominal blocking voltage, times the damping factor.
    const double capacitance = param(s, Param::C0_JNCT) * relative_capacitance(s, -param(s, Param::VNOM) / 2.0);
    const double l = param(s, Param::L);
    s.RS_DAMP = capacitance > 0.0 && l > 0.0 ? std::sqrt(l / capacitance) * std::fabs(param(s, Param::DAMPING)) : 0.0;
}

void StampInductance(Evaluation& e) {
    const double l = e.p(Param::L);
    if (e.s.dynamic_on && e.transient() && l > kAbsent) {
        e.matrix.add_flags(Inductance, FlagDerivative);
        e.matrix.set(Inductance, -(e.integration * l));
    } else {
        e.matrix.set(Inductance, 0.0);
    }
}

void StampDampingBranch(Evaluation& e) {
    const InstanceState& s = e.s;
    const double p = s.polarity;
    e.matrix.set(DampingFirst, p);
    e.matrix.set(DampingFirst + 1, -p);
    e.matrix.set(DampingFirst + 2, p);
    e.matrix.set(DampingFirst + 3, -p);
    const bool damped = s.dynamic_on && !s.cap_floor && s.RS_DAMP > kAbsent;
    e.matrix.set(DampingResistance, damped ? -s.RS_DAMP : 0.0);
}

}  // namespace diode
