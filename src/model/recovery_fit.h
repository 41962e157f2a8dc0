// The fit of the five-phase recovery waveform to the charge stored at the
// start of a reverse recovery: one time scale (the peak time) found by an
// outer search, and for each candidate the hand-over from the lagged ramp to
// the sine rise found by an inner bisection.  Pure functions of their inputs.
#pragma once

#include <cstdint>

namespace diode {

// The parameters that fix the waveform's shape.
struct RecoveryShape {
    double beta;   // BETA: the waveform at the ends of the sine rise, relative to the peak
    double delta;  // DELTA: the waveform at the end of the decay, relative to the peak
    double soft;   // SF: the length of the decay and tail against the peak time
    double tau;    // TAU: the lifetime of the lagged ramp
};

// Constants of the shape that scale the phase times with the peak time T.
struct ShapeConstants {
    double decay_log;       // ln(B / D): the decay's length in time constants
    double tau_per_peak;    // the decay's time constant over T
    double quarter_wave;    // (1 - B) pi / 2
    double ramp_share;      // (1 - B) pi / 2 + B
    double rise_share;      // the start of the sine rise over T, for a slow lag
    double cos_end_share;   // J / T
    double exp_end_share;   // K / T
    double charge_share;    // the stored charge over S T^2, for the first estimate
    double mean_of_wave;    // the mean of the sine rise or cosine fall over its peak

    static ShapeConstants of(const RecoveryShape& shape);
};

struct SlopeMatchResult {
    double rise_start;    // x
    double peak_current;  // a, with the sign of the slope
    std::int32_t iterations;
};

// The x in (0, T) at which the lagged ramp TAU S (1 - exp(-u / TAU)) meets
// the sine rise with equal value and slope, and the amplitude it implies.
SlopeMatchResult SlopeMatch(const RecoveryShape& shape, double slope, double peak_time);

// What a fit leaves; times in s from the waveform's origin.
struct ChargeFitResult {
    double peak_time;     // T
    double rise_start;    // x
    double cos_end;       // J
    double exp_end;       // K
    double tail_end;      // E
    double tail_tau;      // the decay's time constant
    double peak_current;  // a
    double ramp_charge;   // Q1, the charge of the lagged ramp up to x
    std::int32_t inner_iterations;
    std::int32_t outer_iterations;
};

// Fits the waveform to the stored charge q0 for a current that changes at
// `slope` (A/s, negative in a turn-off, not 0).
ChargeFitResult ChargeFit(const RecoveryShape& shape, double q0, double slope);

}  // namespace diode
