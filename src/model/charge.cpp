// Stored charge: the depletion charge of the junction capacitance and the
// diffusion charge of the forward-biased junction.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kCapacitanceFloor = 1e-15;
constexpr double kDifferenceStep = 1e-9;  // V

enum : int {
    DiffusionIntoNode = 41,
    DiffusionOutOfCathode = 42,
    DiffusionLaw = 43,
    DiffusionSelf = 44,
    ChargeIntoNode = 45,
    ChargeOutOfCathode = 46,
    ChargeLawNode = 47,
    ChargeLawCathode = 48,
    ChargeSelf = 49,
};

struct CapacitanceLaw {
    double c = 0.0;  // capacitance at v
    double d = 0.0;  // central difference of the law, times v: c + d = dq/dv
    bool floor = false;
};

// The junction capacitance law: a depletion law in reverse, and in forward
// bias an exponential approach to twice C0 that stays finite at VD.
CapacitanceLaw capacitance_law(const Evaluation& e, double v) {
    const double c0 = e.p(Param::C0_JNCT);
    const double vd = e.p(Param::VDIFF_JNCT);
    const double a = e.p(Param::ALPHA_JNCT);
    const double f = e.p(Param::DELTA_JNCT);
    const double h = kDifferenceStep;
    CapacitanceLaw law;
    if (c0 < kCapacitanceFloor) {
        law.floor = true;
        return law;
    }
    if (f >= 1.0) {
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
        auto c = [&](double u) { return c0 * (f + (1.0 - f) / std::pow(1.0 - u / vd, a)); };
        const double at = c(v), up = c(v + h), down = c(v - h);
        if (at < kCapacitanceFloor || up < kCapacitanceFloor || down < kCapacitanceFloor) return floored();
        law.c = at;
        law.d = (up - down) * 0.5 / h * v;
        return law;
    }
    const double vs = vd / (1.0 - f) / a;
    auto c = [&](double u) { return c0 * (2.0 - std::exp(-u / vs)); };
    const double at = c(v), up = c(v + h);
    if (at < kCapacitanceFloor || up < kCapacitanceFloor) return floored();
    law.c = at;
    law.d = (up - c(v - h)) * 0.5 / h * v;
    return law;
}

void stamp_diffusion_charge(Evaluation& e) {
    InstanceState& s = e.s;
    const double tau = e.p(Param::TAU);
    const bool forward = (e.x(JunctionNode) - e.x(CathodePin)) * s.polarity > 0.0;
    e.matrix.set(DiffusionLaw, forward ? tau : 0.0);
    e.matrix.set(DiffusionSelf, -1.0);
    if (s.dynamic_on && !s.waveform_running && tau > kAbsent) {
        e.matrix.add_flags(DiffusionIntoNode, FlagDerivative);
        e.matrix.add_flags(DiffusionOutOfCathode, FlagDerivative);
        e.matrix.set(DiffusionIntoNode, e.integration * s.polarity);
        e.matrix.set(DiffusionOutOfCathode, -e.integration * s.polarity);
    } else {
        e.matrix.set(DiffusionIntoNode, 0.0);
        e.matrix.set(DiffusionOutOfCathode, 0.0);
    }
    s.QDIFF = e.x(DiffusionCharge);
}

void stamp_junction_charge(Evaluation& e, const CapacitanceLaw& law, double v) {
    const InstanceState& s = e.s;
    const bool dynamic = s.dynamic_on && !s.cap_floor;
    const double slope = (dynamic ? law.c + law.d : law.c) * s.polarity;
    e.matrix.set(ChargeIntoNode, dynamic ? e.integration * s.polarity : 0.0);
    e.matrix.set(ChargeOutOfCathode, dynamic ? -e.integration * s.polarity : 0.0);
    e.matrix.set(ChargeLawNode, slope);
    e.matrix.set(ChargeLawCathode, -slope);
    e.matrix.set(ChargeSelf, -1.0);
    e.vector.set_rhs(JunctionCharge, e.x(JunctionCharge) - law.c * v);
}

}  // namespace

void FormOperatingPointCharge(Evaluation& e) {
    // In Dc the junction current of the previous call: once the iteration
    // has converged, that of the operating point.
    e.s.Qcd0 = e.family == Family::Dc ? e.p(Param::TAU) * e.s.junction_current : 0.0;
}

void StampCharges(Evaluation& e) {
    InstanceState& s = e.s;
    s.CDIFF = e.p(Param::TAU) * s.junction_current / e.thermal_voltage;
    if (e.transient()) stamp_diffusion_charge(e);

    // Dc has no CapacitanceNode: the capacitor carries no current there, so
    // its voltage is that of InnerNode against CATHODE.
    const int node = e.transient() ? CapacitanceNode : InnerNode;
    const double v = (e.x(node) - e.x(CathodePin)) * s.polarity;
    const CapacitanceLaw law = capacitance_law(e, v);
    s.cap_floor = law.floor;
    s.CJNCT = law.c;
    if (e.transient()) stamp_junction_charge(e, law, v);
}

}  // namespace diode
