// Stored charge: the depletion charge of the junction capacitance and the
// diffusion charge of the forward-biased junction.
#include <cmath>
#include <limits>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kCapacitanceFloor = 1e-15;
constexpr double kDifferenceStep = 1e-9;  // V
// The forward law's difference in product form, for z = h / k up to this
// and junction voltages up to this [V].  The plain difference carries the
// rounding of its two neighbours, amplified by v / 2h: about 2.5e-7 v of the
// slope it enters, so up to 2 V the two forms agree to 1e-6 of it.
constexpr double kProductFormStep = 1e-4;
constexpr double kProductFormLimit = 2.0;  // V

struct CapacitanceLaw {
    double c = 0.0;  // capacitance at v
    double d = 0.0;  // central difference of the law, times v: c + d = dq/dv
    bool floor = false;
};

// The junction capacitance law: a depletion law in reverse, and in forward
// bias an exponential approach to twice C0 that stays finite at VD.
CapacitanceLaw capacitance_law(const Evaluation& e, double v) {
    const double c0 = e.parameter(Param::C0_JNCT);
    const CapacitanceShape shape = CapacitanceShape::of(e.state);
    const double h = kDifferenceStep;
    CapacitanceLaw law;
    if (c0 < kCapacitanceFloor) {
        law.floor = true;
        return law;
    }
    if (shape.f >= 1.0) {
        law.c = c0;
        return law;
    }
    auto floored = [&law] {
        law.c = kCapacitanceFloor;
        law.d = 0.0;
        law.floor = true;
        return law;
    };
    if (v <= 0.0) {
        auto c = [&](double u) { return c0 * shape.depletion(u); };
        const double at = c(v), up = c(v + h), down = c(v - h);
        if (at < kCapacitanceFloor || up < kCapacitanceFloor || down < kCapacitanceFloor) return floored();
        law.c = at;
        law.d = (up - down) * 0.5 / h * v;
        return law;
    }
    const double k = shape.forward_scale();
    const double z = h / k;
    if (v <= kProductFormLimit && z > 0.0 && z <= kProductFormStep && c0 <= std::numeric_limits<double>::max()) {
        // exp(-(v +- h) / k) = exp(-v / k) exp(-+z): the law at v once, and
        // the difference (up - down) as c0 exp(-v / k) 2 sinh(z), whose
        // series is exact to rounding for so small a z.  Both neighbours lie
        // above C0 here, so neither floor can hold.
        const double decay = std::exp(-v / k);
        const double z2 = z * z;
        const double two_sinh = 2.0 * z * (1.0 + z2 / 6.0 * (1.0 + z2 / 20.0));
        law.c = c0 * (2.0 - decay);
        law.d = c0 * decay * two_sinh * 0.5 / h * v;
        return law;
    }
    auto c = [&](double u) { return c0 * shape.forward(u); };
    const double at = c(v), up = c(v + h);
    if (at < kCapacitanceFloor || up < kCapacitanceFloor) return floored();
    law.c = at;
    law.d = (up - c(v - h)) * 0.5 / h * v;
    return law;
}

void stamp_diffusion_charge(Evaluation& e) {
    InstanceState& state = e.state;
    const double tau = e.parameter(Param::TAU);
    const bool forward = (e.solution(JunctionNode) - e.solution(CathodePin)) * state.polarity > 0.0;
    e.matrix.set(DiffusionLaw, forward ? tau : 0.0);
    e.matrix.set(DiffusionSelf, -1.0);
    if (state.dynamic_on && !state.waveform_running && tau > kAbsent) {
        e.matrix.add_flags(DiffusionIntoNode, FlagDerivative);
        e.matrix.add_flags(DiffusionOutOfCathode, FlagDerivative);
        SetPair(e.matrix, DiffusionIntoNode, e.integration * state.polarity);
    } else {
        // Plain zeros: a pair of 0 would write -0 into the second entry.
        e.matrix.set(DiffusionIntoNode, 0.0);
        e.matrix.set(DiffusionOutOfCathode, 0.0);
    }
    state.QDIFF = e.solution(DiffusionCharge);
}

void stamp_junction_charge(Evaluation& e, const CapacitanceLaw& law, double v) {
    const InstanceState& state = e.state;
    const bool dynamic = state.dynamic_on && !state.cap_floor;
    const double slope = (dynamic ? law.c + law.d : law.c) * state.polarity;
    e.matrix.set(ChargeIntoNode, dynamic ? e.integration * state.polarity : 0.0);
    e.matrix.set(ChargeOutOfCathode, dynamic ? -e.integration * state.polarity : 0.0);
    e.matrix.set(ChargeLawNode, slope);
    e.matrix.set(ChargeLawCathode, -slope);
    e.matrix.set(ChargeSelf, -1.0);
    e.vector.set_rhs(JunctionCharge, e.solution(JunctionCharge) - law.c * v);
}

}  // namespace

void FormOperatingPointCharge(Evaluation& e) {
    // In Dc the junction current of the previous call: once the iteration
    // has converged, that of the operating point.
    e.state.Qcd0 = e.family == Family::Dc ? e.parameter(Param::TAU) * e.state.junction_current : 0.0;
}

void StampCharges(Evaluation& e) {
    InstanceState& state = e.state;
    state.CDIFF = e.parameter(Param::TAU) * state.junction_current / e.thermal_voltage;
    if (e.transient()) stamp_diffusion_charge(e);

    // Dc has no CapacitanceNode: the capacitor carries no current there, so
    // its voltage is that of InnerNode against CATHODE.
    const Var node = e.transient() ? CapacitanceNode : InnerNode;
    const double v = (e.solution(node) - e.solution(CathodePin)) * state.polarity;
    const CapacitanceLaw law = capacitance_law(e, v);
    state.cap_floor = law.floor;
    state.CJNCT = law.c;
    if (e.transient()) stamp_junction_charge(e, law, v);
}

}  // namespace diode
