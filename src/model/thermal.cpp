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

double conductance_of(double resistance) { return resistance > kAbsent ? 1.0 / resistance : kTiedConductance; }

double pow4(double v) { return v * v * v * v; }

// The case temperature in K over 100, as the radiation terms take it.
double scaled_case_temperature(const InstanceState& state) { return (state.TEMP_C + kKelvinOffset) / 100.0; }

// The constants of the network from TEMP0, R_THERM_I and R_THERM_C: the
// radiation's reference term and the two conductances.
const double* network_constants(Evaluation& e) {
    const double inputs[3] = {e.parameter(Param::TEMP0), e.parameter(Param::R_THERM_I), e.parameter(Param::R_THERM_C)};
    return Recall(e.state.thermal_memo, inputs, [&inputs](double* out) {
        out[0] = pow4((inputs[0] + kKelvinOffset) / 100.0);
        out[1] = conductance_of(inputs[1]);
        out[2] = conductance_of(inputs[2]);
    });
}

}  // namespace

void ReadThermalNodes(Evaluation& e) {
    InstanceState& state = e.state;
    const double ambient = e.parameter(Param::TEMPAMB);
    state.PEL = (e.solution(InnerNode) - e.solution(CathodePin)) * e.solution(TerminalCurrent);
    if (!state.thermal_on) {
        state.TEMP_JNCT = state.TEMP_INTR = state.TEMP_C = ambient;
        state.PCOND = state.PCONV = state.PRAD = 0.0;
        e.vector.set_rhs(JunctionRise, 0.0);
        e.case_temperature = scaled_case_temperature(state);
        return;
    }
    state.TEMP_JNCT = ambient + e.solution(JunctionRise);
    state.TEMP_INTR = ambient + e.solution(InternalRise);
    state.TEMP_C = ambient + e.solution(CaseRise);
    e.case_temperature = scaled_case_temperature(state);
    const double rise = state.TEMP_C - ambient;
    // Radiation balances against the reference temperature, not the ambient.
    const double reference = network_constants(e)[0];
    state.PCOND = rise * e.parameter(Param::G_COND_AMB);
    state.PCONV = rise * e.parameter(Param::ALPHA_CONV) * e.parameter(Param::A_CONV);
    state.PRAD = (pow4(e.case_temperature) - reference) * e.parameter(Param::SIGMA_RAD) * kRadiationScale * e.parameter(Param::A_RAD);
    e.vector.set_rhs(JunctionRise, state.PEL);
}

void StampThermalNetwork(Evaluation& e) {
    const InstanceState& state = e.state;
    const bool on = state.thermal_on != 0;
    const double* constants = on ? network_constants(e) : nullptr;
    SetConductance(e.matrix, JunctionInternalAA, on ? constants[1] : kTiedConductance);
    SetConductance(e.matrix, InternalCaseAA, on ? constants[2] : kTiedConductance);
    const double to_ambient = e.parameter(Param::ALPHA_CONV) * e.parameter(Param::A_CONV) + e.parameter(Param::G_COND_AMB);
    e.matrix.set(CaseAmbient, on ? to_ambient : kTiedConductance);
    e.matrix.set(RadiationLeavesCase, 1.0);
    // A quarter of dPRAD/dTc: the slope the radiation row has always used.
    const double tc = e.case_temperature;
    e.matrix.set(RadiationSlope, tc * tc * tc * e.parameter(Param::SIGMA_RAD) * kRadiationSlopeScale * e.parameter(Param::A_RAD));
    e.matrix.set(RadiationFlow, -1.0);
    e.vector.set_rhs(RadiatedFlow, e.solution(RadiatedFlow) - state.PRAD);
}

void StampHeatCapacities(Evaluation& e) {
    struct HeatCapacity {
        Param capacity;
        Entry flow, law, self;
    };
    constexpr HeatCapacity kCapacities[] = {
        {Param::C_THERM_J, JunctionHeatFlow, JunctionHeatLaw, JunctionHeatSelf},
        {Param::C_THERM_I, InternalHeatFlow, InternalHeatLaw, InternalHeatSelf},
        {Param::C_THERM_AMB, CaseHeatFlow, CaseHeatLaw, CaseHeatSelf},
    };
    const bool dynamic = e.state.thermal_dynamic != 0;
    for (const HeatCapacity& h : kCapacities) {
        // Each heat variable equals its capacity times its rise; the node's
        // balance carries the heat's time derivative.
        if (dynamic) e.matrix.add_flags(h.flow, FlagDerivative);
        e.matrix.set(h.flow, dynamic ? e.integration : 0.0);
        e.matrix.set(h.law, dynamic ? e.parameter(h.capacity) : 0.0);
        e.matrix.set(h.self, -1.0);
    }
}

}  // namespace diode
