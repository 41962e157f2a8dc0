// The first iterate of a transient step: which unknowns follow the line and
// which their logarithm.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/predictor.h"

namespace hostsim {
namespace {

constexpr double kAbstol = 1e-12;

// From two points: the next step `ratio` times the last one.
double extrapolate_r(double x, double previous, double ratio, UnknownKind kind, double floor) {
    return extrapolate(x, previous, 0.0, {ratio, 1.0, 0.0}, {kind, floor, false});
}

TEST(Predictor, AJunctionCurrentThatGrowsByAFactorFollowsItsLogarithm) {
    // 1 mA to 10 mA: the next step of the same length reaches 100 mA.
    EXPECT_NEAR(extrapolate_r(1e-2, 1e-3, 1.0, UnknownKind::Internal, kAbstol), 1e-1, 1e-15);
    // Turning off, it falls towards zero without crossing it.
    EXPECT_NEAR(extrapolate_r(1e-4, 1e-2, 2.0, UnknownKind::Internal, kAbstol), 1e-8, 1e-20);
    // A node voltage and a branch current always follow the line.
    EXPECT_DOUBLE_EQ(extrapolate_r(1e-2, 1e-3, 1.0, UnknownKind::Voltage, 1e-6), 1.9e-2);
    EXPECT_DOUBLE_EQ(extrapolate_r(1e-2, 1e-3, 1.0, UnknownKind::Current, kAbstol), 1.9e-2);
}

TEST(Predictor, AStepAsLongAsTheLastGivesThePowerOfTheGrowth) {
    // Without the power for equal steps: the same bits as x g^1.
    for (const double previous : {1e-3, 3.7e-5, 0.61, -2e-2}) {
        const double x = previous * 7.3;
        EXPECT_EQ(extrapolate_r(x, previous, 1.0, UnknownKind::Internal, kAbstol), x * std::pow(x / previous, 1.0));
        EXPECT_EQ(extrapolate_r(previous, x, 1.0, UnknownKind::Internal, kAbstol),
                  previous * std::pow(previous / x, 1.0));
    }
}

TEST(Predictor, AnUnknownWithinItsToleranceOfZeroFollowsTheLine) {
    // Rounding noise that grew by 1e10 over the last step stays noise: its
    // ratio to the power 2 would predict 1 A.
    const double noise = extrapolate_r(1e-20, 1e-30, 2.0, UnknownKind::Internal, kAbstol);
    EXPECT_LT(std::fabs(noise), kAbstol);
    EXPECT_DOUBLE_EQ(extrapolate_r(1e-9, 1e-13, 1.0, UnknownKind::Internal, kAbstol), 2e-9 - 1e-13);
}

TEST(Predictor, ThreePointsGiveTheParabolaThroughThem) {
    // x = t^2 at t = 0, 0.5 and 2, then one step to t = 3.
    const Steps steps{1.0, 1.5, 0.5};
    for (UnknownKind kind : {UnknownKind::Voltage, UnknownKind::Current}) {
        EXPECT_NEAR(extrapolate(4.0, 0.25, 0.0, steps, {kind, kAbstol, false}), 9.0, 1e-12);
    }
    // x = t^2 + 10 grows by less than a factor 1.5: an internal unknown
    // follows the parabola too, a straight one the line through the last two.
    EXPECT_NEAR(extrapolate(14.0, 10.25, 10.0, steps, {UnknownKind::Internal, kAbstol, false}), 19.0, 1e-12);
    EXPECT_NEAR(extrapolate(14.0, 10.25, 10.0, steps, {UnknownKind::Internal, kAbstol, true}), 16.5, 1e-12);
    // An internal unknown growing by a factor still follows its logarithm.
    EXPECT_NEAR(extrapolate(1e-2, 1e-3, 1e-4, {1.0, 1.0, 1.0}, {UnknownKind::Internal, kAbstol, false}), 1e-1, 1e-15);
}

}  // namespace
}  // namespace hostsim
