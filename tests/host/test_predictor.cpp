// The first iterate of a transient step: which unknowns follow the line and
// which their logarithm.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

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

// The rule written out the straightforward way, every quantity computed for
// every unknown.
double straightforward(double x, double previous, double previous2, const Steps& steps, const Extrapolated& u) {
    const double ratio = steps.next / steps.last;
    const bool resolved = std::fabs(x) > u.floor && std::fabs(previous) > u.floor;
    const double growth = resolved ? x / previous : 0.0;
    const bool geometric = growth > 1.5 || (growth > 0.0 && growth < 1.0 / 1.5);
    if (u.kind == UnknownKind::Internal && geometric) return x * (ratio == 1.0 ? growth : std::pow(growth, ratio));
    const double slope = (x - previous) / steps.last;
    if (steps.before <= 0.0 || u.straight) return x + steps.next * slope;
    const double curvature = (slope - (previous - previous2) / steps.before) / (steps.last + steps.before);
    return x + steps.next * (slope + (steps.next + steps.last) * curvature);
}

TEST(Predictor, EveryUnknownAtOnceIsTheStraightforwardRule) {
    // Growths about the thresholds of the logarithm, values about the
    // absolute tolerance, both signs, internal unknowns and others; steps as
    // long as the last, longer and shorter, with and without a point before
    // the previous one; more unknowns than one block of the loop, and not a
    // multiple of it.
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> decade(-14.0, 2.0), growth(0.5, 2.2), unit(-1.0, 1.0);
    std::uniform_int_distribution<int> kind(0, 2), sign(0, 1);
    std::vector<double> x, previous, previous2;
    ExtrapolatedUnknowns unknowns;
    for (int i = 0; i < 3000; ++i) {
        const double p = (sign(random) == 0 ? 1.0 : -1.0) * std::pow(10.0, decade(random));
        const double g = i % 5 == 0 ? 1.5 : (i % 5 == 1 ? 1.0 / 1.5 : growth(random));
        previous.push_back(p);
        x.push_back(i % 7 == 0 ? -p : p * g);
        previous2.push_back(p * (1.0 + 0.1 * unit(random)));
        unknowns.internal.push_back(static_cast<UnknownKind>(kind(random)) == UnknownKind::Internal ? 1 : 0);
    }
    const Steps steps_cases[] = {{1e-7, 1e-7, 1e-7},   {2e-7, 1e-7, 0.0},    {3.7e-8, 1e-7, 5e-8},
                                 {1.3e-7, 1e-7, 1e-7}, {2.9e-8, 7.3e-8, 1.1e-7}, {1.7e-7, 3e-8, 0.0}};
    for (const double floor : {kAbstol, 1e-6}) {
        for (const bool straight : {false, true}) {
            unknowns.internal_floor = floor;
            unknowns.straight = straight;
            for (const Steps& steps : steps_cases) {
                std::vector<double> all;
                extrapolate_all(x, previous, previous2, steps, unknowns, all);
                ASSERT_EQ(all.size(), x.size());
                for (std::size_t i = 0; i < x.size(); ++i) {
                    const Extrapolated u{unknowns.internal[i] != 0 ? UnknownKind::Internal : UnknownKind::Voltage,
                                         floor, straight};
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(all[i]),
                              std::bit_cast<std::uint64_t>(straightforward(x[i], previous[i], previous2[i], steps, u)))
                        << "unknown " << i << ", next step " << steps.next << ", straight " << straight;
                }
            }
        }
    }
}

}  // namespace
}  // namespace hostsim
