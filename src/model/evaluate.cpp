// Evaluate: the fixed order of one model evaluation, and the bookkeeping of
// time points, steps and history registers.
#include "model/evaluate.h"

#include "model/evaluation.h"

namespace diode {
namespace {

// The count stops here, so a run of any length cannot overflow it; the gate below only needs it to
// pass kGatedFromStep.
constexpr int kStepCountLimit = 1000;
// The switching block looks back over history that fills during the first
// time points; it runs from the sixth one on.
constexpr int kGatedFromStep = 5;

// The thresholds lie halfway between whole numbers: TYPE_DYN 1 gives dynamics alone, 2 adds the
// recovery waveform, and 3 is dynamic without it.
void decode_modes(InstanceState& state) {
    const double type_d = param(state, Param::TYPE_D);
    const double dyn = param(state, Param::TYPE_DYN);
    const double therm = param(state, Param::TYPE_THERM);
    state.polarity = type_d >= 0.0 ? 1.0 : -1.0;
    state.dynamic_on = dyn > 0.5;
    state.recovery_mode = dyn > 1.5 && !(dyn > 2.5);
    state.thermal_on = therm > 0.5;
    state.thermal_dynamic = therm > 1.5;
}

void clear_rhs(VectorView& vector, Family family) {
    const int slots = EquationCountsOf(family).rhs_slots;
    for (int slot = 0; slot < slots; ++slot) vector.set_rhs(slot, 0.0);
}

// Repeated calls at one time leave the registers alone. With points at 0, 1 and now 3, the step
// pushed is 1 - 0 = 1; the step still being solved is held only in DELTA_T.
void keep_time(InstanceState& state, double t, double h) {
    state.new_time_point = t - state.last_time > 0.0;
    if (state.new_time_point) {
        if (state.step_count < kStepCountLimit) ++state.step_count;
        state.STEP_CLOCK = state.STEP_CLOCK == 0 ? 1 : 0;
        // Taken before prev_point_time is overwritten, or the difference would be zero.
        const double completed = state.last_time - state.prev_point_time;
        state.prev_point_time = state.last_time;
        state.step_hist[2] = state.step_hist[1];
        state.step_hist[1] = state.step_hist[0];
        state.step_hist[0] = completed;
    }
    state.last_time = t;
    state.DELTA_T = h;
}

template <std::size_t N>
void push(double (&reg)[N], double newest) {
    // Runs from the oldest entry down; the other direction would copy reg[0] into every place.
    for (std::size_t k = N - 1; k > 0; --k) reg[k] = reg[k - 1];
    reg[0] = newest;
}

// V, PEL and TEMP_JNCT are this call's; I and the junction values are still
// those of the previous call, since the junction stage comes later.
void shift_history(InstanceState& state) {
    push(state.v_hist, state.V);
    state.fall_rate_prev = state.fall_rate;
    push(state.ij_hist, state.junction_current);
    state.temp_jnct_prev = state.TEMP_JNCT;
    push(state.i_hist, state.I);
    push(state.vj_hist, state.junction_voltage);
    state.pel_prev = state.PEL;
}

void evaluate_ac(const InstanceState& state, double frequency, VectorView& vector, MatrixView& matrix) {
    for (int slot = 0; slot < AcVariableCount; ++slot) vector.set_rhs_complex(slot, 0.0, 0.0);
    StampSmallSignal(state, matrix, frequency);
}

}  // namespace

void EvaluateModel(InstanceState& state, Family family, const double* context, double* result,
                   VectorView& vector, MatrixView& matrix) {
    decode_modes(state);
    ComputeDampingResistance(state);
    // In Ac the time slot of the context carries the frequency. Returning here leaves the clock
    // and history registers untouched.
    if (family == Family::Ac) return evaluate_ac(state, context[UDM_CTX_TIME], vector, matrix);

    Evaluation e{state,
                 vector,
                 matrix,
                 family,
                 context[UDM_CTX_TIME],
                 context[UDM_CTX_STEP],
                 context[UDM_CTX_INTEGRATION],
                 context[UDM_CTX_MIN_STEP],
                 result};
    clear_rhs(vector, family);
    keep_time(state, e.time, e.step);
    ScaleTemperature(e);
    FormCapacitanceLaw(e);
    ReadDeviceVoltage(e);
    ReadThermalNodes(e);
    // Further iterations at the same time point skip this, so the registers gain one entry per
    // point. Detection comes first and meets them before this call's values are pushed.
    if (state.step_count > kGatedFromStep && state.new_time_point) {
        DetectSwitching(e);
        shift_history(state);
    }
    // Must precede StampJunction, while junction_current is still that of the previous call.
    FormOperatingPointCharge(e);
    StampJunction(e);
    StampInductance(e);
    StampThermalNetwork(e);
    StampSeriesResistance(e);
    StampFaults(e);
    if (e.transient()) StampHeatCapacities(e);
    // On false the charge, damping and recovery stamps are left out, since the call ends by asking
    // for a smaller step.
    if (state.recovery_mode && !RunRecoveryWaveform(e)) return;
    // Needs the junction current and the thermal voltage formed earlier in this call for CDIFF.
    StampCharges(e);
    if (e.transient()) {
        StampDampingBranch(e);
        StampRecoveryCharge(e);
    }
}

}  // namespace diode
