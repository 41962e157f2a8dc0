// The charge fit of the recovery waveform, against the waveform it fits: the
// phase charges are checked by integrating the waveform numerically.
#include "model/recovery_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace diode {
namespace {

constexpr double kHalfPi = 1.570796327;
const RecoveryShape kShape{0.95, 0.1, 5.0, 500e-9};

// Simpson's rule over n intervals.
double integrate(const std::function<double(double)>& f, double from, double to, int n = 4000) {
    const double h = (to - from) / n;
    double sum = f(from) + f(to);
    for (int k = 1; k < n; ++k) sum += f(from + k * h) * (k % 2 == 1 ? 4.0 : 2.0);
    return sum * h / 3.0;
}

// The charge of the lagged ramp up to x and of the five phases of the
// waveform, at scale 1.
double carried_charge(const RecoveryShape& shape, double slope, const ChargeFitResult& f) {
    const double b = shape.beta, a = f.peak_current, tau = f.tail_tau;
    const double ramp = integrate([&](double u) { return shape.tau * slope * (1.0 - std::exp(-u / shape.tau)); },
                                  0.0, f.rise_start);
    const double rise = integrate(
        [&](double u) {
            return (std::sin((u - f.rise_start) * kHalfPi / (f.peak_time - f.rise_start)) * (1 - b) + b) * a;
        },
        f.rise_start, f.peak_time);
    const double fall = integrate(
        [&](double u) { return (std::cos((u - f.peak_time) * kHalfPi / (f.cos_end - f.peak_time)) * (1 - b) + b) * a; },
        f.peak_time, f.cos_end);
    const double decay = integrate([&](double u) { return std::exp(-(u - f.cos_end) / tau) * b * a; }, f.cos_end,
                                   f.exp_end);
    const double tail = integrate(
        [&](double u) { return shape.delta * a * (f.tail_end - u) * (f.tail_end - u) * 0.25 / (tau * tau); },
        f.exp_end, f.tail_end);
    return ramp + rise + fall + decay + tail;
}

double first_estimate(const RecoveryShape& shape, double q0, double slope) {
    return std::sqrt(std::fabs(q0 / ShapeConstants::of(shape).charge_share / slope));
}

struct Drive {
    double tau, slope, q0;
};
// Converging fits: lifetimes from 10 ns to 1 us, slopes from 10 A/us to
// 1 kA/us, with the peak time close to and far from its first estimate.
const Drive kConverging[] = {
    {500e-9, -1e8, 5e-6},  {10e-9, -1e9, 1e-8}, {100e-9, -1e7, 1e-6},
    {1e-6, -1e9, 1e-4},    {10e-9, -1e8, 1e-7}, {500e-9, -1e9, 5e-7},
};

TEST(ChargeFit, PhaseTimesFollowTheShapeConstants) {
    const ChargeFitResult f = ChargeFit(kShape, 5e-6, -1e8);
    const double t = f.peak_time;
    EXPECT_NEAR(f.cos_end / t, 1.18, 0.005);
    EXPECT_NEAR(f.exp_end / t, 6.0, 1e-12);  // K = (1 + SF) T
    EXPECT_NEAR(f.tail_end / t, 10.3, 0.05);
    // The decay falls from B a to D a; the tail leaves with its slope.
    EXPECT_NEAR(f.exp_end - f.cos_end, std::log(0.95 / 0.1) * f.tail_tau, 1e-12 * t);
    EXPECT_NEAR(f.tail_end - f.exp_end, 2.0 * f.tail_tau, 1e-12 * t);
    // The cosine fall ends with the slope at which the decay begins.
    const double fall_slope = (1 - 0.95) * kHalfPi * f.peak_current / (f.cos_end - f.peak_time);
    EXPECT_NEAR(fall_slope, 0.95 * f.peak_current / f.tail_tau, 1e-9 * std::fabs(fall_slope));
}

TEST(ChargeFit, ConvergedFitCarriesTheStoredCharge) {
    for (const Drive& d : kConverging) {
        SCOPED_TRACE(testing::Message() << "TAU " << d.tau << " S " << d.slope << " Q0 " << d.q0);
        const RecoveryShape shape{0.95, 0.1, 5.0, d.tau};
        const ChargeFitResult f = ChargeFit(shape, d.q0, d.slope);
        ASSERT_LT(f.outer_iterations, 999);
        ASSERT_LT(f.inner_iterations, 999);
        ASSERT_LE(f.rise_start, f.peak_time);
        EXPECT_NEAR(carried_charge(shape, d.slope, f), -d.q0, 1.1e-6 * d.q0);
        EXPECT_NEAR(f.ramp_charge,
                    integrate([&](double u) { return d.tau * d.slope * (1 - std::exp(-u / d.tau)); }, 0.0,
                              f.rise_start),
                    1e-9 * std::fabs(f.ramp_charge));
        // At x the lagged ramp hands over to the sine rise with equal value and slope.
        const double lag = std::exp(-f.rise_start / d.tau);
        const double rise_slope = (1 - 0.95) * kHalfPi * f.peak_current / (f.peak_time - f.rise_start);
        EXPECT_NEAR(d.tau * d.slope * (1 - lag), 0.95 * f.peak_current, 1e-5 * std::fabs(f.peak_current));
        EXPECT_NEAR(d.slope * lag, rise_slope, 1e-5 * std::fabs(rise_slope));
    }
}

// The search starts at T0 and halves its step, so after k iterations T / T0
// is an odd multiple of 2^-(k - 1); a search that began anywhere else (or
// with another step) would not land on that grid.
TEST(ChargeFit, SearchStartsAtTheFirstEstimate) {
    for (const Drive& d : kConverging) {
        SCOPED_TRACE(testing::Message() << "TAU " << d.tau << " S " << d.slope << " Q0 " << d.q0);
        const RecoveryShape shape{0.95, 0.1, 5.0, d.tau};
        const ChargeFitResult f = ChargeFit(shape, d.q0, d.slope);
        ASSERT_GE(f.outer_iterations, 2);
        const double grid = std::ldexp(f.peak_time / first_estimate(shape, d.q0, d.slope), f.outer_iterations - 1);
        EXPECT_NEAR(grid, std::round(grid), 1e-6);
        EXPECT_EQ(std::fmod(std::round(grid), 2.0), 1.0);
        EXPECT_GT(f.peak_time, 0.0);
        EXPECT_LT(f.peak_time, 2.0 * first_estimate(shape, d.q0, d.slope));
    }
}

TEST(ChargeFit, ChargeBeyondTwiceTheFirstEstimateRunsOutOfIterations) {
    // A short lifetime gives a small amplitude, so the charge needs a peak
    // time beyond 2 T0: the search climbs towards 2 T0 and gives up.
    const RecoveryShape shape{0.95, 0.1, 5.0, 10e-9};
    const double q0 = 1e-6, slope = -1e7;
    const ChargeFitResult f = ChargeFit(shape, q0, slope);
    EXPECT_EQ(f.outer_iterations, 1000);
    EXPECT_NEAR(f.peak_time, 2.0 * first_estimate(shape, q0, slope), 1e-12 * f.peak_time);
    EXPECT_LT(std::fabs(carried_charge(shape, slope, f)), 0.9 * q0);
}

TEST(ChargeFit, AmplitudeFollowsTheSignOfTheSlope) {
    const ChargeFitResult off = ChargeFit(kShape, 5e-6, -1e8);
    const ChargeFitResult on = ChargeFit(kShape, 5e-6, 1e8);
    EXPECT_LT(off.peak_current, 0.0);
    EXPECT_LT(off.ramp_charge, 0.0);
    EXPECT_EQ(on.peak_current, -off.peak_current);
    EXPECT_EQ(on.ramp_charge, -off.ramp_charge);
    EXPECT_EQ(on.peak_time, off.peak_time);
    EXPECT_EQ(on.rise_start, off.rise_start);
    EXPECT_EQ(on.outer_iterations, off.outer_iterations);
}

TEST(SlopeMatch, ShapeWithoutAFixedPointGivesUpAfterTheLimit) {
    // BETA of 1 or more leaves the logarithm without a finite positive
    // argument: the bisection ends at its limit instead of hanging.
    for (double beta : {1.0, 1.2}) {
        SCOPED_TRACE(beta);
        EXPECT_EQ(SlopeMatch({beta, 0.1, 5.0, 500e-9}, -1e8, 100e-9).iterations, 1000);
        EXPECT_EQ(ChargeFit({beta, 0.1, 5.0, 500e-9}, 5e-6, -1e8).inner_iterations, 1000);
    }
}

}  // namespace
}  // namespace diode
