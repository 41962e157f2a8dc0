// The per-instance state block.  The host allocates UDM_STATE_SIZE bytes for
// it, hands its handle to every call of the instance and never looks inside.
// The fields keep their values between calls; Init writes the starting state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "diode_udm.h"

namespace diode {

inline constexpr int kParameterCount = 34;

// The last result of a costly law and the inputs it was computed from: a
// call whose inputs repeat those bit for bit takes the outputs instead of
// computing them anew.  Empty (held 0) after Init.
template <int Inputs, int Outputs>
struct LawMemo {
    std::int32_t held;
    double inputs[Inputs];
    double outputs[Outputs];
};

struct ParameterSlot {
    std::uint8_t numeric;        // 1: value from the list or a preset; 0: imported
    std::int32_t import_ids[2];  // identifiers resolved by the host at Setup
    double value;                // the value every model stage reads
};

struct InstanceState {
    // Integer counters and diagnostics.
    std::int32_t TRACE0, TRACE1, TRACE2, TRACE3, TRACE4;
    std::int32_t on_count;
    std::int32_t off_count;
    std::int32_t step_count;  // new time points seen, saturating at 1000
    std::int32_t recovery_state;
    std::int32_t inner_iterations;
    std::int32_t outer_iterations;

    // Diagnostic doubles that no stage writes and Init leaves alone.
    double DD0, DD1, DD2, DD3, DD4;

    // Flags and latches.
    std::int16_t reverse_seen;
    std::int16_t crossing_predicted;
    std::int16_t recovery_active;
    std::int16_t source_on;
    std::int16_t shape_started;
    std::int16_t tail_engaged;
    std::int16_t fit_invalid;
    std::int16_t waveform_running;
    std::int16_t phase_scaled;
    std::int16_t tail_times_set;
    std::int16_t cap_floor;
    std::int16_t dynamic_on;
    std::int16_t damping_done;
    std::int16_t thermal_on;
    std::int16_t thermal_dynamic;
    std::int16_t recovery_mode;
    std::int16_t FAULT_V;
    std::int16_t FAULT_I;
    std::int16_t FAULT_TEMP;
    std::int16_t STEP_CLOCK;
    std::int16_t new_time_point;

    // Time bookkeeping.
    double polarity;
    double prev_point_time;
    double last_time;
    double DELTA_T;
    double step_hist[3];  // last three completed steps, newest first

    // Recovery waveform timing.
    double last_turn_on;
    double recovery_start;
    double wave_origin;
    double tail_end;
    double rise_start;
    double cos_end;
    double exp_end;
    double peak_time;
    double time_to_shape;
    double sine_offset;

    // Electrical results and their history registers (newest first).
    double V;
    double v_hist[2];
    double junction_voltage;
    double vj_hist[4];
    double I;
    double i_hist[2];
    double junction_current;
    double ij_hist[3];
    double I_RR;
    double peak_current;
    double op_conductance;
    double RS_DAMP;

    // Thermal results and powers.
    double PCOND;
    double PCONV;
    double PRAD;
    double PEL;
    double pel_prev;
    double TEMP_JNCT;
    double temp_jnct_prev;
    double TEMP_INTR;
    double TEMP_C;

    // Switching energies.
    double ESWITCH;
    double PSWITCH;
    double ETOT;
    double PTOT;

    // Charges.
    double CJNCT;
    double CDIFF;
    double QDIFF;
    double QRREC;
    double Qcd0;

    // Current slope and recovery fit.
    double fall_rate;
    double fall_rate_prev;
    double start_slope;
    double ramp_charge;
    double wave_scale;
    double tail_tau;

    // Parameters.
    ParameterSlot slots[kParameterCount];
    char* param_text[kParameterCount];  // heap copies of names to import
    std::int16_t range_reported[kParameterCount];

    // The junction temperature the last temperature scaling used [C].
    double scaling_temperature;

    // What the last temperature scaling computed from its inputs: the
    // scaling temperature, M, ISAT0, VGAP and TEMP0, in that order.  Empty
    // (0) after Init.  The crossover current is found at its first use
    // (crossover_held at the end says for which inputs).
    std::int32_t scaling_cached;
    double scaling_inputs[5];
    double scaled_thermal_voltage;
    double scaled_saturation_current;
    double scaled_crossover_current;

    // The parameter values the last range check examined, and whether the
    // previous call's time was above 0 then.  Empty (0) after Init.
    std::int16_t range_checked;
    std::int16_t range_checked_after_first_time;
    double range_checked_values[kParameterCount];

    // Bit k set: Init took item k as the name of a value to import.  The
    // slot is imported while its name is held as well.
    std::uint64_t import_candidates;

    // The last results of the laws an Evaluate computes at its solution: the
    // leakage's tanh of the junction voltage (from the junction voltage), the
    // junction law's voltage and slope (from the junction and
    // saturation currents and the thermal voltage), and the capacitance law
    // (c, its difference d and the floor, from the capacitor's voltage,
    // C0_JNCT, VDIFF_JNCT, ALPHA_JNCT and DELTA_JNCT).
    LawMemo<1, 1> leakage_memo;
    LawMemo<3, 2> junction_law_memo;
    LawMemo<5, 3> capacitance_memo;
    // The thermal network's constants: the radiation's reference term and
    // the conductances of R_THERM_I and R_THERM_C (from TEMP0, R_THERM_I and
    // R_THERM_C).
    LawMemo<3, 3> thermal_memo;
    // The forward capacitance law's scale, relative step and 2 sinh of it
    // (from VDIFF_JNCT, ALPHA_JNCT and DELTA_JNCT).
    LawMemo<3, 3> forward_memo;

    // What scaled_crossover_current holds: nothing (after Init and whenever
    // the scaling ran without a last result), a root of earlier scaling
    // inputs (Newton's start for the next one), or the root of the scaling
    // inputs above.
    std::int32_t crossover_held;
};

inline constexpr std::int32_t kNoCrossover = 0;
inline constexpr std::int32_t kCrossoverOfEarlierInputs = 1;
inline constexpr std::int32_t kCrossoverOfTheseInputs = 2;

static_assert(std::is_standard_layout_v<InstanceState>, "the state block is plain data");
static_assert(std::is_trivially_copyable_v<InstanceState>, "the state block is plain data");
static_assert(kParameterCount <= 64, "a bit of import_candidates for each parameter");
// Hosts store the block: the fields above the memos keep their offsets.
static_assert(offsetof(InstanceState, import_candidates) == 2136, "the fields of the stored layout stay in place");
static_assert(sizeof(InstanceState) <= UDM_STATE_SIZE, "the state block fits what the host allocates");

}  // namespace diode
