// The thermal chain junction - internal - case - ambient, with conduction,
// convection and radiation, and the electrical power that heats it.
#include "model/evaluation.h"

namespace diode {
namespace {

// Conductance that ties the thermal nodes to the ambient when the network is
// off, and that stands in for an absent thermal resistance.
constexpr double kTiedConductance = 1e6;
// Areas in cm2 and temperatures divided by 100 keep the radiation terms in range.
constexpr double kRadiationScale = 1e8;
constexpr double kRadiationSlopeScale = 1e6;

enum : int {
    JunctionInternal = 11,
    InternalCase = 15,
    CaseAmbient = 19,
    RadiationLeavesCase = 20,
    RadiationSlope = 21,
    RadiationFlow = 22,
    JunctionCapacity = 32,
    InternalCapacity = 35,
    CaseCapacity = 38,
};

double conductance_of(double resistance) { return resistance > kAbsent ? 1.0 / resistance : kTiedConductance; }

// Four entries of a conductance g between two thermal nodes.
void stamp_conductance(MatrixView& m, int first, double g) {
    m.set(first, g);
    m.set(first + 1, -g);
    m.set(first + 2, -g);
    m.set(first + 3, g);
}

double pow4(double v) { return v * v * v * v; }

}  // namespace

void ReadThermalNodes(Evaluation& e) {
    InstanceState& s = e.s;
    const double ambient = e.p(Param::TEMPAMB);
    s.PEL = (e.x(InnerNode) - e.x(CathodePin)) * e.x(TerminalCurrent);
    if (!s.thermal_on) {
        s.TEMP_JNCT = s.TEMP_INTR = s.TEMP_C = ambient;
        s.PCOND = s.PCONV = s.PRAD = 0.0;
        e.vector.set_rhs(JunctionRise, 0.0);
        return;
    }
    s.TEMP_JNCT = ambient + e.x(JunctionRise);
    s.TEMP_INTR = ambient + e.x(InternalRise);
    s.TEMP_C = ambient + e.x(CaseRise);
    const double rise = s.TEMP_C - ambient;
    const double tc = s.TEMP_C + kKelvinOffset;
    // Radiation balances against the reference temperature, not the ambient.
    const double t0 = e.p(Param::TEMP0) + kKelvinOffset;
    s.PCOND = rise * e.p(Param::G_COND_AMB);
    s.PCONV = rise * e.p(Param::ALPHA_CONV) * e.p(Param::A_CONV);
    s.PRAD = (pow4(tc / 100.0) - pow4(t0 / 100.0)) * e.p(Param::SIGMA_RAD) * kRadiationScale * e.p(Param::A_RAD);
    e.vector.set_rhs(JunctionRise, s.PEL);
}

void StampThermalNetwork(Evaluation& e) {
    const InstanceState& s = e.s;
    const bool on = s.thermal_on != 0;
    stamp_conductance(e.matrix, JunctionInternal, on ? conductance_of(e.p(Param::R_THERM_I)) : kTiedConductance);
    stamp_conductance(e.matrix, InternalCase, on ? conductance_of(e.p(Param::R_THERM_C)) : kTiedConductance);
    const double to_ambient = e.p(Param::ALPHA_CONV) * e.p(Param::A_CONV) + e.p(Param::G_COND_AMB);
    e.matrix.set(CaseAmbient, on ? to_ambient : kTiedConductance);
    e.matrix.set(RadiationLeavesCase, 1.0);
    // A quarter of dPRAD/dTc: the slope the radiation row has always used.
    const double tc = (s.TEMP_C + kKelvinOffset) / 100.0;
    e.matrix.set(RadiationSlope, tc * tc * tc * e.p(Param::SIGMA_RAD) * kRadiationSlopeScale * e.p(Param::A_RAD));
    e.matrix.set(RadiationFlow, -1.0);
    e.vector.set_rhs(RadiatedFlow, e.x(RadiatedFlow) - s.PRAD);
}

void StampHeatCapacities(Evaluation& e) {
    const bool dynamic = e.s.thermal_dynamic != 0;
    const Param capacities[] = {Param::C_THERM_J, Param::C_THERM_I, Param::C_THERM_AMB};
    const int firsts[] = {JunctionCapacity, InternalCapacity, CaseCapacity};
    for (int k = 0; k < 3; ++k) {
        // Each heat variable equals its capacity times its rise; the node's
        // balance carries the heat's time derivative.
        const int first = firsts[k];
        if (dynamic) e.matrix.add_flags(first, FlagDerivative);
        e.matrix.set(first, dynamic ? e.integration : 0.0);
        e.matrix.set(first + 1, dynamic ? e.p(capacities[k]) : 0.0);
        e.matrix.set(first + 2, -1.0);
    }
}

}  // namespace diode
