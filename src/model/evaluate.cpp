// Evaluate: the fixed order of one model evaluation, and the bookkeeping of
// time points, steps and history registers.
#include "model/evaluation.h"
#include "params/intake.h"
#include "params/ranges.h"

namespace diode {
namespace {

constexpr int kStepCountLimit = 1000;
// The switching block looks back over history that fills during the first
// time points; it runs from the sixth one on.
constexpr int kGatedFromStep = 5;

void decode_modes(InstanceState& s) {
    const double type_d = param(s, Param::TYPE_D);
    const double dyn = param(s, Param::TYPE_DYN);
    const double therm = param(s, Param::TYPE_THERM);
    s.polarity = type_d >= 0.0 ? 1.0 : -1.0;
    s.dynamic_on = dyn > 0.5;
    s.recovery_mode = dyn > 1.5 && !(dyn > 2.5);
    s.thermal_on = therm > 0.5;
    s.thermal_dynamic = therm > 1.5;
}

void clear_rhs(VectorView& vector, Family family) {
    const int slots = EquationCountsOf(family).rhs_slots;
    for (int slot = 0; slot < slots; ++slot) vector.set_rhs(slot, 0.0);
}

void keep_time(InstanceState& s, double t, double h) {
    s.new_time_point = t - s.last_time > 0.0;
    if (s.new_time_point) {
        if (s.step_count < kStepCountLimit) ++s.step_count;
        s.STEP_CLOCK = s.STEP_CLOCK == 0 ? 1 : 0;
        const double completed = s.last_time - s.prev_point_time;
        s.prev_point_time = s.last_time;
        s.step_hist[2] = s.step_hist[1];
        s.step_hist[1] = s.step_hist[0];
        s.step_hist[0] = completed;
    }
    s.last_time = t;
    s.DELTA_T = h;
}

template <std::size_t N>
void push(double (&reg)[N], double newest) {
    for (std::size_t k = N - 1; k > 0; --k) reg[k] = reg[k - 1];
    reg[0] = newest;
}

// V, PEL and TEMP_JNCT are this call's; I and the junction values are still
// those of the previous call, since the junction stage comes later.
void shift_history(InstanceState& s) {
    push(s.v_hist, s.V);
    s.fall_rate_prev = s.fall_rate;
    push(s.ij_hist, s.junction_current);
    s.temp_jnct_prev = s.TEMP_JNCT;
    push(s.i_hist, s.I);
    push(s.vj_hist, s.junction_voltage);
    s.pel_prev = s.PEL;
}

int evaluate_ac(Call& call, VectorView& vector, MatrixView& matrix) {
    for (int slot = 0; slot < AcVariableCount; ++slot) vector.set_rhs_complex(slot, 0.0, 0.0);
    StampSmallSignal(call.state, matrix, call.context[UDM_CTX_TIME]);
    return UDM_STATUS_OK;
}

}  // namespace

int HandleEvaluate(Call& call) {
    StageBlocks blocks;
    if (const int status = blocks.acquire(call.descriptor, StageBlocks::kBoth); status != UDM_STATUS_OK) {
        return status;
    }
    VectorView vector(blocks.vector.data(), call.descriptor);
    MatrixView matrix(blocks.matrix.data(), call.descriptor);
    InstanceState& s = call.state;

    RefreshImportedParameters(s);
    CheckParameterRanges(s);
    decode_modes(s);
    ComputeDampingResistance(s);
    if (call.family == Family::Ac) return evaluate_ac(call, vector, matrix);

    Evaluation e{s,
                 vector,
                 matrix,
                 call.family,
                 call.context[UDM_CTX_TIME],
                 call.context[UDM_CTX_STEP],
                 call.context[UDM_CTX_INTEGRATION]};
    clear_rhs(vector, call.family);
    keep_time(s, e.time, e.step);
    ScaleTemperature(e);
    ReadDeviceVoltage(e);
    ReadThermalNodes(e);
    if (s.step_count > kGatedFromStep && s.new_time_point) {
        DetectSwitching(e);
        shift_history(s);
    }
    FormOperatingPointCharge(e);
    StampJunction(e);
    StampInductance(e);
    StampThermalNetwork(e);
    StampSeriesResistance(e);
    StampFaults(e);
    if (e.transient()) StampHeatCapacities(e);
    if (s.recovery_mode && !RunRecoveryWaveform(e)) return UDM_STATUS_OK;
    StampCharges(e);
    if (e.transient()) {
        StampDampingBranch(e);
        StampRecoveryCharge(e);
    }
    return UDM_STATUS_OK;
}

}  // namespace diode
