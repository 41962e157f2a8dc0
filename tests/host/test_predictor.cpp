// The first iterate of a transient step: which unknowns follow the line and
// which their logarithm.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/predictor.h"

namespace hostsim {
namespace {

constexpr double kAbstol = 1e-12;

TEST(Predictor, AJunctionCurrentThatGrowsByAFactorFollowsItsLogarithm) {
    // 1 mA to 10 mA: the next step of the same length reaches 100 mA.
    EXPECT_NEAR(extrapolate(1e-2, 1e-3, 1.0, UnknownKind::Internal, kAbstol), 1e-1, 1e-15);
    // Turning off, it falls towards zero without crossing it.
    EXPECT_NEAR(extrapolate(1e-4, 1e-2, 2.0, UnknownKind::Internal, kAbstol), 1e-8, 1e-20);
    // A node voltage and a branch current always follow the line.
    EXPECT_DOUBLE_EQ(extrapolate(1e-2, 1e-3, 1.0, UnknownKind::Voltage, 1e-6), 1.9e-2);
    EXPECT_DOUBLE_EQ(extrapolate(1e-2, 1e-3, 1.0, UnknownKind::Current, kAbstol), 1.9e-2);
}

TEST(Predictor, AnUnknownWithinItsToleranceOfZeroFollowsTheLine) {
    // Rounding noise that grew by 1e10 over the last step stays noise: its
    // ratio to the power 2 would predict 1 A.
    const double noise = extrapolate(1e-20, 1e-30, 2.0, UnknownKind::Internal, kAbstol);
    EXPECT_LT(std::fabs(noise), kAbstol);
    EXPECT_DOUBLE_EQ(extrapolate(1e-9, 1e-13, 1.0, UnknownKind::Internal, kAbstol), 2e-9 - 1e-13);
}

}  // namespace
}  // namespace hostsim
