// Stored charge: the depletion charge of the junction capacitance and the
// diffusion charge of the forward-biased junction.
#include <cmath>
#include <limits>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kCapacitanceFloor = 1e-15;
constexpr double kDifferenceStep = 1e-9;  // V
// The law's difference in product form, for relative steps (z = h / k
// forward, e = h / (VD - v) in reverse) up to this and junction voltages
// up to this magnitude [V].  The plain difference carries the rounding of
// its two neighbours, amplified by v / 2h: about 2.5e-7 v of the slope it
// enters forward, so up to 2 V the two forms agree to 1e-6 of it.
constexpr double kProductFormStep = 1e-4;
constexpr double kProductFormLimit = 2.0;  // V
// The reverse series is taken only for exponents up to this magnitude,
// where its first two terms hold the difference to rounding.
constexpr double kProductFormExponent = 10.0;

CapacitanceLaw floored() { return {kCapacitanceFloor, 0.0, true}; }

// The three-point difference as the law states it, from the law at v and
// its two neighbours; `down_floors` says whether the lower neighbour may
// floor the law too.
template <typename Law>
CapacitanceLaw three_point_law(Law c, double v, bool down_floors) {
    const double h = kDifferenceStep;
    const double at = c(v), up = c(v + h), down = c(v - h);
    if (at < kCapacitanceFloor || up < kCapacitanceFloor || (down_floors && down < kCapacitanceFloor)) return floored();
    return {at, (up - down) * 0.5 / h * v, false};
}

// Reverse bias (and v = 0): the depletion law.  Near the origin, with
// 1 - (v +- h) / VD = (1 - v / VD)(1 -+ e), the law at v once and the
// difference (up - down) as c0 (1 - f) / (1 - v / VD)^a times
// (1 - e)^-a - (1 + e)^-a = 2 a e (1 + (a + 1)(a + 2) e^2 / 6), exact to
// rounding for so small an e.  The plain difference's rounding grows
// against the slope c + d where that nears 0; there, far from the origin
// and where a neighbour might floor, the three points are taken.
CapacitanceLaw depletion_law(double c0, const CapacitanceShape& shape, double v) {
    const double h = kDifferenceStep;
    const double base = 1.0 - v / shape.vd;
    const double e = h / (shape.vd * base);
    if (-v <= kProductFormLimit && e > 0.0 && e <= kProductFormStep && std::fabs(shape.a) <= kProductFormExponent &&
        c0 <= std::numeric_limits<double>::max()) {
        const double power = std::pow(base, shape.a);
        const double spread = 2.0 * shape.a * e * (1.0 + (shape.a + 1.0) * (shape.a + 2.0) * e * e / 6.0);
        CapacitanceLaw law;
        law.c = c0 * (shape.f + (1.0 - shape.f) / power);
        law.d = c0 * (1.0 - shape.f) / power * spread * (0.5 / h) * v;
        if (law.c >= 2.0 * kCapacitanceFloor && std::fabs(law.c + law.d) >= law.c * std::fabs(v)) return law;
    }
    return three_point_law([&](double u) { return c0 * shape.depletion(u); }, v, true);
}

// The forward law's voltage scale k, the relative step z = h / k and
// 2 sinh(z) by its series: they depend on the shape alone, and a chain of
// five divisions forms them.
struct ForwardConstants {
    double k, z, two_sinh;
};

ForwardConstants forward_constants(InstanceState& state, const CapacitanceShape& shape) {
    const double inputs[3] = {shape.vd, shape.a, shape.f};
    const double* held = Recall(state.forward_memo, inputs, [&shape](double* out) {
        const double k = shape.forward_scale();
        const double z = kDifferenceStep / k;
        const double z2 = z * z;
        out[0] = k;
        out[1] = z;
        out[2] = 2.0 * z * (1.0 + z2 / 6.0 * (1.0 + z2 / 20.0));
    });
    return {held[0], held[1], held[2]};
}

// Forward bias: the exponential approach to 2 C0.  Near the origin,
// exp(-(v +- h) / k) = exp(-v / k) exp(-+z): the law at v once, and the
// difference (up - down) as c0 exp(-v / k) 2 sinh(z), whose series is exact
// to rounding for so small a z.  Both neighbours lie above C0 there, so
// neither floor can hold.
CapacitanceLaw forward_law(double c0, const CapacitanceShape& shape, const ForwardConstants& fc, double v) {
    const double h = kDifferenceStep;
    if (v <= kProductFormLimit && fc.z > 0.0 && fc.z <= kProductFormStep && c0 <= std::numeric_limits<double>::max()) {
        const double decay = std::exp(-v / fc.k);
        return {c0 * (2.0 - decay), c0 * decay * fc.two_sinh * 0.5 / h * v, false};
    }
    return three_point_law([&](double u) { return c0 * shape.forward(u); }, v, false);
}

// The junction capacitance law: a depletion law in reverse, and in forward
// bias an exponential approach to twice C0 that stays finite at VD.
CapacitanceLaw capacitance_law(InstanceState& state, double c0, const CapacitanceShape& shape, double v) {
    if (c0 < kCapacitanceFloor) return {0.0, 0.0, true};
    if (shape.f >= 1.0) return {c0, 0.0, false};
    return v <= 0.0 ? depletion_law(c0, shape, v) : forward_law(c0, shape, forward_constants(state, shape), v);
}

// The law at v, or the law's last result when v and the parameters repeat.
CapacitanceLaw recalled_capacitance_law(Evaluation& e, double v) {
    const double c0 = e.parameter(Param::C0_JNCT);
    const CapacitanceShape shape = CapacitanceShape::of(e.state);
    const double inputs[5] = {v, c0, shape.vd, shape.a, shape.f};
    const double* law = Recall(e.state.capacitance_memo, inputs, [&](double* out) {
        const CapacitanceLaw now = capacitance_law(e.state, c0, shape, v);
        out[0] = now.c;
        out[1] = now.d;
        out[2] = now.floor ? 1.0 : 0.0;
    });
    return {law[0], law[1], law[2] != 0.0};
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

void FormCapacitanceLaw(Evaluation& e) {
    // Dc has no CapacitanceNode: the capacitor carries no current there, so
    // its voltage is that of InnerNode against CATHODE.
    const Var node = e.transient() ? CapacitanceNode : InnerNode;
    e.capacitance_voltage = (e.solution(node) - e.solution(CathodePin)) * e.state.polarity;
    e.capacitance = recalled_capacitance_law(e, e.capacitance_voltage);
}

void FormOperatingPointCharge(Evaluation& e) {
    // In Dc the junction current of the previous call: once the iteration
    // has converged, that of the operating point.
    e.state.Qcd0 = e.family == Family::Dc ? e.parameter(Param::TAU) * e.state.junction_current : 0.0;
}

void StampCharges(Evaluation& e) {
    InstanceState& state = e.state;
    state.CDIFF = e.parameter(Param::TAU) * state.junction_current / e.thermal_voltage;
    if (e.transient()) stamp_diffusion_charge(e);
    state.cap_floor = e.capacitance.floor;
    state.CJNCT = e.capacitance.c;
    if (e.transient()) stamp_junction_charge(e, e.capacitance, e.capacitance_voltage);
}

}  // namespace diode
