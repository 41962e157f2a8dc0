// The reverse-recovery waveform: when the device current turns negative the
// waveform is fitted to the stored charge; from a chosen moment on its sine
// rise, cosine fall, exponential decay and parabolic tail are imposed as a
// current source across the junction in place of the diffusion current.
// Around the junction's zero crossing the host is asked for smaller steps.
#include <algorithm>
#include <cmath>

#include "model/evaluation.h"
#include "model/recovery_fit.h"

namespace diode {
namespace {

// Waveform values, amplitudes and the previous source below this count as 0.
constexpr double kVanishing = 1e-12;
constexpr double kShortestPeak = 1e-15;  // s
// Iteration counts from this on mean that a search of the fit gave up.
constexpr std::int32_t kGaveUp = 999;
// Entering the sine rise, the source is set a little above the present
// current, so that it takes the recovery over from the diffusion charge.
constexpr double kEntryOvershoot = 1.02;
constexpr double kLargestScale = 100.0;

enum RecoveryState : std::int32_t { Idle = 0, Fitted = 1, SineStart = 2, TailStart = 4 };

RecoveryShape shape_of(const Evaluation& e) {
    return {e.parameter(Param::BETA), e.parameter(Param::DELTA), e.parameter(Param::SF), e.parameter(Param::TAU)};
}

// |numerator / w|, or 1 when w vanishes.
double match_scale(double numerator, double w) { return std::fabs(w) > kVanishing ? std::fabs(numerator / w) : 1.0; }

// The sine rise from B a at x to a at T, without scale.
double sine_rise(const InstanceState& s, double beta, double since_x) {
    const double span = s.peak_time - s.rise_start;
    if (!(span > 0.0)) return 0.0;
    return (std::sin(std::max(since_x, 0.0) * kHalfPi / span) * (1.0 - beta) + beta) * s.peak_current;
}

// V across the pins, the stray inductance included.
void retake_pin_voltage(Evaluation& e) {
    e.state.V = (e.solution(AnodePin) - e.solution(CathodePin)) * e.state.polarity;
}

// Forward conduction ends a recovery and opens the latches for the next one.
void reset_on_forward_conduction(InstanceState& s) {
    if (!(s.I > 0.0 && s.V > 0.0)) return;
    s.reverse_seen = s.crossing_predicted = s.recovery_active = s.source_on = s.shape_started = 0;
    s.tail_engaged = s.fit_invalid = s.waveform_running = s.phase_scaled = s.tail_times_set = 0;
    s.recovery_state = Idle;
}

// The junction current about to reverse while the device current is already
// negative, judged from a prediction of the recent junction currents.
bool crossing_ahead(const InstanceState& s, double prediction) {
    return (prediction < 0.0 || s.junction_current < 0.0) && s.ij_hist[1] > 0.0 && s.I < 0.0;
}

// True when the call ends here with a request for half the step.
bool predict_crossing(Evaluation& e) {
    InstanceState& s = e.state;
    const double newest = s.ij_hist[0];
    const double d2 = s.step_hist[1];
    const double d3 = s.step_hist[2];
    const double slope = d2 + d3 > 0.0 ? (newest - s.ij_hist[2]) / (d2 + d3) : 0.0;
    const bool soon = crossing_ahead(s, newest + d2 * slope);
    const bool further = crossing_ahead(s, newest + 2.0 * slope * (d2 + d3));
    if (soon) s.crossing_predicted = 1;
    if ((soon || further) && e.step * 0.5 > e.min_step) {
        if (e.result != nullptr) {
            e.result[0] = 1.0;
            e.result[1] = e.step * 0.5;
        }
        return true;
    }
    if (s.I < 0.0 && s.i_hist[0] > 0.0) s.reverse_seen = 1;
    return false;
}

void store_fit(InstanceState& s, const ChargeFitResult& f) {
    s.peak_time = f.peak_time;
    s.rise_start = f.rise_start;
    s.cos_end = f.cos_end;
    s.exp_end = f.exp_end;
    s.tail_end = f.tail_end;
    s.tail_tau = f.tail_tau;
    s.peak_current = f.peak_current;
    s.ramp_charge = f.ramp_charge;
    s.inner_iterations = f.inner_iterations;
    s.outer_iterations = f.outer_iterations;
}

// The first negative current of a turn-off: fit the waveform to the charge
// stored at this moment and the rate at which the current falls.
void start_recovery(Evaluation& e) {
    InstanceState& s = e.state;
    if (!(s.I < 0.0 && s.reverse_seen && !s.recovery_active)) return;
    s.fit_invalid = 0;
    s.recovery_active = 1;
    s.recovery_state = Fitted;
    s.recovery_start = e.time;
    s.start_slope = -s.fall_rate;
    s.tail_tau = e.parameter(Param::TAU);
    const double stored = e.solution(DiffusionCharge);
    if (stored > 0.0 && s.start_slope != 0.0) {
        store_fit(s, ChargeFit(shape_of(e), stored, s.start_slope));
    } else {
        s.fit_invalid = 1;
    }
}

// Written as the conditions of a usable fit, so that times that are not
// numbers count as unusable too.
void judge_fit(InstanceState& s) {
    const bool usable = s.rise_start <= s.peak_time && s.peak_time >= kShortestPeak &&
                        s.outer_iterations < kGaveUp && s.inner_iterations < kGaveUp;
    if (!usable) s.fit_invalid = 1;
}

bool shaped_start_due(const InstanceState& s) {
    const bool carried_ramp =
        std::fabs(s.QRREC) > std::fabs(s.ramp_charge) && std::fabs(s.peak_current) > kVanishing;
    return (s.crossing_predicted || carried_ramp) && !s.shape_started && s.I < 0.0 && !s.fit_invalid;
}

struct SineOffset {
    double offset;
    std::int32_t trace;  // 0: TRACE0 unchanged
};

// Where in the sine rise the present slope g of the current is met: at the
// start when the current falls faster than the sine begins, at the peak when
// it falls at less than a tenth of that (or already rises), else where the
// sine's slope equals g, but not earlier than a tenth of the rise.
SineOffset sine_offset_for(double g, double m, double span, double beta, double peak) {
    if (!(g > m)) return {0.0, 0};
    if (std::fabs(m) / 10.0 > std::fabs(g)) return {span, 0};
    const double r = peak != 0.0 ? 2.0 * g * span / kPi / (1.0 - beta) / peak : 1.0;
    if (r > 1.0) return {0.0, 1};
    if (r < 0.0) return {span, 2};
    return {std::max(std::acos(r) * span * kTwoOverPi, span / 10.0), 3};
}

// The waveform rebased on the present current and started inside the sine
// rise, where its slope matches that of the current.
void start_in_sine(Evaluation& e, double g) {
    InstanceState& s = e.state;
    const double beta = e.parameter(Param::BETA);
    const double span = s.peak_time - s.rise_start;
    s.recovery_state = SineStart;
    s.wave_scale = 1.0;
    s.peak_current = s.I / beta;
    const double m = span > 0.0 ? (1.0 - beta) * kHalfPi * s.peak_current / span : s.start_slope;
    const SineOffset o = sine_offset_for(g, m, span, beta, s.peak_current);
    if (o.trace != 0) s.TRACE0 = o.trace;
    s.sine_offset = o.offset;
    s.wave_scale = match_scale(s.I, sine_rise(s, beta, o.offset));
    s.wave_origin = e.time - o.offset - s.rise_start;
}

// The waveform started at the top of its decay, scaled to the present current.
void start_in_tail(Evaluation& e) {
    InstanceState& s = e.state;
    s.tail_engaged = 1;
    s.recovery_state = TailStart;
    const double w = s.tail_tau > 0.0 ? e.parameter(Param::BETA) * s.peak_current : 0.0;
    s.wave_scale = match_scale(s.I, w);
}

// Only the first call of a time point closes the latch; until one does, the
// start is taken anew at every call.
void take_shaped_start(Evaluation& e) {
    InstanceState& s = e.state;
    if (s.new_time_point) s.source_on = s.shape_started = 1;
    s.time_to_shape = e.time - s.recovery_start;
    const double g = -s.fall_rate;
    s.wave_scale = 1.0;
    s.TRACE1 = s.crossing_predicted;
    const bool still_falling = s.start_slope / 100.0 > g;
    if (s.crossing_predicted) {
        start_in_tail(e);
    } else if (still_falling) {
        start_in_sine(e, g);
    } else {
        s.tail_engaged = s.source_on = 0;
        s.recovery_state = TailStart;
    }
}

// A recovery that had flattened out before the junction crossed: a short tail
// from the present current once the crossing is predicted.
void take_late_tail_start(Evaluation& e) {
    InstanceState& s = e.state;
    const bool due = !s.tail_engaged && s.recovery_state == TailStart && s.crossing_predicted && s.I < 0.0 &&
                     std::fabs(s.I_RR) < kVanishing && !s.fit_invalid;
    if (!due) return;
    s.source_on = s.tail_engaged = 1;
    s.tail_tau = 0.1 * s.time_to_shape;
    s.wave_scale = 1.0 / e.parameter(Param::BETA);
    s.peak_current = s.I;
    s.wave_origin = e.time;
}

void guard_scale(InstanceState& s) {
    if (!(s.wave_scale >= 0.0 && s.wave_scale <= kLargestScale)) s.wave_scale = 1.0;
}

void no_waveform(InstanceState& s) {
    s.waveform_running = 0;
    s.TRACE2 = s.TRACE3 = s.TRACE4 = 0;
    s.I_RR = 0.0;
}

// Decay and tail of the phase table; u is the time since the origin.
void evaluate_decay_and_tail(Evaluation& e, double since_decay, double u) {
    InstanceState& s = e.state;
    const double a = s.peak_current * s.wave_scale;
    const double tau = s.tail_tau;
    if (u < s.exp_end) {
        s.I_RR = tau > 0.0 ? std::exp(-std::max(since_decay, 0.0) / tau) * e.parameter(Param::BETA) * a : 0.0;
        s.TRACE4 = 2;
    } else if (u < s.tail_end) {
        const double left = std::max(s.tail_end - u, 0.0);
        s.I_RR = tau > 0.0 ? e.parameter(Param::DELTA) * a * left * left * 0.25 / (tau * tau) : 0.0;
        s.TRACE4 = 1;
    } else {
        s.I_RR = 0.0;
        s.recovery_active = 0;
        s.TRACE4 = 0;
    }
}

// The cosine fall from a at T to B a at J, without scale.
double cosine_fall(const InstanceState& s, double beta, double since_peak) {
    const double span = s.cos_end - s.peak_time;
    if (!(span > 0.0)) return 0.0;
    return (std::cos(std::max(since_peak, 0.0) * kHalfPi / span) * (1.0 - beta) + beta) * s.peak_current;
}

// The phase table from the sine rise on; u is the time since the origin.
void evaluate_phases(Evaluation& e, double u) {
    InstanceState& s = e.state;
    const double beta = e.parameter(Param::BETA);
    if (u < s.peak_time) {
        s.I_RR = sine_rise(s, beta, u - s.rise_start) * s.wave_scale;
        s.TRACE2 = 1;
    } else if (u < s.cos_end) {
        s.I_RR = cosine_fall(s, beta, u - s.peak_time) * s.wave_scale;
        s.TRACE3 = 1;
    } else {
        evaluate_decay_and_tail(e, u - s.cos_end, u);
    }
}

// The first call inside the sine rise re-takes the scale from the present
// current, a little above it.
void scale_on_entering_sine(Evaluation& e, double u) {
    InstanceState& s = e.state;
    const double w = sine_rise(s, e.parameter(Param::BETA), u - s.rise_start);
    s.wave_scale = std::fabs(w) > kVanishing ? kEntryOvershoot * std::fabs(s.I / w) : 1.0;
    s.phase_scaled = 1;
}

void run_sine_start(Evaluation& e) {
    InstanceState& s = e.state;
    const double u = e.time - s.wave_origin;
    if (!(u > s.rise_start)) return no_waveform(s);
    s.waveform_running = 1;
    if (!s.phase_scaled) scale_on_entering_sine(e, u);
    evaluate_phases(e, u);
}

// In the tail-only state the decay starts at the origin, which the first
// call fixes together with the decay's and the tail's ends.
void run_tail_start(Evaluation& e) {
    InstanceState& s = e.state;
    s.waveform_running = 1;
    s.TRACE2 = s.TRACE3 = 0;
    if (!s.tail_times_set) {
        s.wave_origin = e.time;
        s.exp_end = std::log(e.parameter(Param::BETA) / e.parameter(Param::DELTA)) * s.tail_tau;
        s.tail_end = 2.0 * s.tail_tau + s.exp_end;
        s.tail_times_set = 1;
    }
    const double u = std::max(e.time - s.wave_origin, 0.0);
    evaluate_decay_and_tail(e, u, u);
}

void evaluate_waveform(Evaluation& e) {
    InstanceState& s = e.state;
    if (!s.source_on || s.fit_invalid) {
        s.source_on = 0;
        return no_waveform(s);
    }
    switch (s.recovery_state) {
        case SineStart:
            return run_sine_start(e);
        case TailStart:
            return run_tail_start(e);
        default:
            s.source_on = s.recovery_active = 0;
            return no_waveform(s);
    }
}

// I_RR through the junction in the device's orientation.
void stamp_current_source(Evaluation& e) {
    const InstanceState& s = e.state;
    if (!(s.peak_time > 0.0 && !s.fit_invalid)) return;
    const double v = s.source_on ? s.I_RR * s.polarity : 0.0;
    e.vector.add_rhs(JunctionNode, -v);
    e.vector.add_rhs(CathodePin, v);
}

}  // namespace

bool RunRecoveryWaveform(Evaluation& e) {
    retake_pin_voltage(e);
    if (!e.transient()) return true;
    InstanceState& s = e.state;
    reset_on_forward_conduction(s);
    if (predict_crossing(e)) return false;
    start_recovery(e);
    judge_fit(s);
    if (shaped_start_due(s)) take_shaped_start(e);
    take_late_tail_start(e);
    guard_scale(s);
    evaluate_waveform(e);
    stamp_current_source(e);
    return true;
}

// While a recovery is active, RecoveryCharge integrates SeriesCurrent and its
// copy follows it; otherwise both are held at 0, so that every recovery
// integrates from zero.
void StampRecoveryCharge(Evaluation& e) {
    InstanceState& s = e.state;
    if (s.recovery_active) {
        s.QRREC = std::fabs(e.solution(RecoveryCharge));
        e.matrix.set(CopySelf, 0.0);
        e.matrix.add_flags(CopyDerivative, FlagDerivative);
        e.matrix.set(CopyDerivative, e.integration);
        e.matrix.set(CopySeries, -1.0);
        e.matrix.set(ChargeCopy, 1.0);
    } else {
        s.QRREC = 0.0;
        e.matrix.set(CopySelf, -1.0);
        e.matrix.set(CopyDerivative, 0.0);
        e.matrix.set(CopySeries, 0.0);
        e.matrix.set(ChargeCopy, 0.0);
    }
    e.matrix.set(RecoveryChargeSelf, -1.0);
}

}  // namespace diode
