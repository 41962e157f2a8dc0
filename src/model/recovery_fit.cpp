// The charge fit of the recovery waveform.
#include "model/recovery_fit.h"

#include <cmath>

#include "model/constants.h"

namespace diode {
namespace {

// Both searches give up after this many iterations and report it as their count.
constexpr std::int32_t kIterationLimit = 1000;
constexpr double kRelativeTolerance = 1e-6;

// The charge of the whole waveform at scale 1, phase by phase.
double waveform_charge(const RecoveryShape& shape, const ShapeConstants& c, const ChargeFitResult& f) {
    const double b = shape.beta;
    const double a = f.peak_current;
    const double x = f.rise_start;
    const double tau = f.tail_tau;
    const double q2 = (f.peak_time - x) * c.mean_of_wave * a;
    const double q3 = (f.cos_end - f.peak_time) * c.mean_of_wave * a;
    const double q4 = (1.0 - std::exp(-(f.exp_end - f.cos_end) / tau)) * (b * tau * a);
    const double q5 = std::pow(f.tail_end - f.exp_end, 3) * (shape.delta * a / 12.0 / tau / tau);
    return q2 + f.ramp_charge + q3 + q4 + q5;
}

// The charge of the lagged ramp from its start to x.
double ramp_charge(const RecoveryShape& shape, double slope, double x) {
    const double tau = shape.tau;
    return ((std::exp(-x / tau) - 1.0) * tau + x) * (tau * slope);
}

// The phase times and the hand-over for one candidate peak time.
ChargeFitResult candidate(const RecoveryShape& shape, const ShapeConstants& c, double slope, double t) {
    ChargeFitResult f{};
    f.peak_time = t;
    f.cos_end = c.cos_end_share * t;
    f.exp_end = c.exp_end_share * t;
    f.tail_tau = c.tau_per_peak * t;
    f.tail_end = 2.0 * f.tail_tau + f.exp_end;
    const SlopeMatchResult match = SlopeMatch(shape, slope, t);
    f.rise_start = match.rise_start;
    f.peak_current = match.peak_current;
    f.inner_iterations = match.iterations;
    f.ramp_charge = ramp_charge(shape, slope, f.rise_start);
    return f;
}

}  // namespace

ShapeConstants ShapeConstants::of(const RecoveryShape& shape) {
    const double b = shape.beta;
    ShapeConstants c{};
    c.decay_log = std::log(b / shape.delta);
    c.tau_per_peak = shape.soft / ((1.0 - b) / b * kPi * 0.5 + c.decay_log);
    c.quarter_wave = (1.0 - b) * kHalfPi;
    c.ramp_share = (1.0 - b) * kPi * 0.5 + b;
    c.rise_share = 1.0 - c.quarter_wave / c.ramp_share;
    c.cos_end_share = c.quarter_wave / b * c.tau_per_peak + 1.0;
    c.exp_end_share = (c.quarter_wave / b + c.decay_log) * c.tau_per_peak + 1.0;
    c.charge_share = ((2.0 * (1.0 - b) / kPi + b) * (c.cos_end_share - c.rise_share) + b * c.tau_per_peak) /
                         c.ramp_share +
                     c.rise_share * c.rise_share * 0.5;
    c.mean_of_wave = (1.0 - b) * kTwoOverPi + b;
    return c;
}

// Bisection on the fixed point of f(y) = TAU ln(B (T - y) / ((1 - B) pi/2
// TAU (1 - exp(-y / TAU)))), which is where exp(x / TAU) - 1 = B (T - x) /
// ((1 - B) pi/2 TAU): value and slope of ramp and sine rise agree.
SlopeMatchResult SlopeMatch(const RecoveryShape& shape, double slope, double peak_time) {
    const double b = shape.beta;
    const double tau = shape.tau;
    const double t = peak_time;
    double y = 0.0;
    double direction = 1.0;
    double step = t / 2.0;
    double f = 0.0;
    std::int32_t i = 0;
    for (;;) {
        y += direction * step;
        f = tau * std::log((b / tau) * (t - y) / (1.0 - b) / (1.0 - std::exp(-y / tau)) * 2.0 / kPi);
        direction = f > y ? 1.0 : -1.0;
        step /= 2.0;
        if (y * kRelativeTolerance > std::fabs(f - y)) break;
        if (++i >= kIterationLimit) break;
    }
    SlopeMatchResult r{};
    r.iterations = i;
    r.rise_start = (y + f) / 2.0;
    const double rest = t - r.rise_start;
    r.peak_current = tau * slope * rest / ((1.0 - b) * kHalfPi * tau + rest * b);
    return r;
}

// Halving search over T from the first estimate T0 = sqrt(|Q0 / W / S|): the
// first candidate is T0, the next T0 +- T0/2, so T stays within (0, 2 T0).
ChargeFitResult ChargeFit(const RecoveryShape& shape, double q0, double slope) {
    const ShapeConstants c = ShapeConstants::of(shape);
    const double tolerance = std::fabs(q0) * kRelativeTolerance;
    double step = std::sqrt(std::fabs(q0 / c.charge_share / slope));
    double t = 0.0;
    double direction = 1.0;
    ChargeFitResult f{};
    for (std::int32_t k = 1;; ++k) {
        t += direction * step;
        f = candidate(shape, c, slope, t);
        const double charge = waveform_charge(shape, c, f);
        step /= 2.0;
        direction = std::fabs(charge) > std::fabs(q0) ? -1.0 : 1.0;
        f.outer_iterations = k;
        if (std::fabs(std::fabs(charge) - std::fabs(q0)) < tolerance) break;
        if (k + 1 >= kIterationLimit) {
            f.outer_iterations = kIterationLimit;
            break;
        }
    }
    return f;
}

}  // namespace diode
