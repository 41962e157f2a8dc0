// Switching detection and the loss energies: the gated block that runs at
// the first call of each new time point from the sixth on.  The tests hand
// the device junction voltages, a device voltage and a current point by
// point; the block reads the values of earlier calls, so each scenario is a
// sequence of time points with one call each unless a case says otherwise.
#include <cmath>
#include <vector>

#include "device_fixture.h"

namespace test {
namespace {

constexpr double kStep = 1e-6;

struct Point {
    double vj;       // junction voltage (JunctionNode over CATHODE)
    double current;  // TerminalCurrent
};

class SwitchingTest : public DeviceTest {
protected:
    // Device voltage 1 V across InnerNode and CATHODE: PEL equals the current.
    void evaluate_at(double t, const Point& p, double step = kStep) {
        set_solution({{1, 0.0}, {2, p.vj}, {3, 1.0}, {5, p.current}});
        evaluate(t, step, 0.0);
    }

    // One call at each of the times 0, h, 2h, ...; the state after each call.
    std::vector<diode::InstanceState> run(const std::vector<Point>& points, double step = kStep) {
        std::vector<diode::InstanceState> after;
        for (std::size_t k = 0; k < points.size(); ++k) {
            evaluate_at(static_cast<double>(k) * kStep, points[k], step);
            after.push_back(state());
        }
        return after;
    }

    static std::vector<Point> junction(const std::vector<double>& vj, double current = 2.0) {
        std::vector<Point> points;
        for (double v : vj) points.push_back({v, current});
        return points;
    }
    static std::vector<double> repeated(double v, int n) { return std::vector<double>(static_cast<std::size_t>(n), v); }
    static std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(SwitchingTest, NothingMovesBeforeTheSixthNewTimePoint) {
    start(Family::Transient);
    // Time 0 and five new points, the last one called twice.
    const auto after = run(junction(repeated(0.7, 6)));
    evaluate_at(5 * kStep, {0.7, 2.0});
    for (const auto& s : {after.back(), state()}) {
        EXPECT_EQ(s.ESWITCH, 0.0);
        EXPECT_EQ(s.PSWITCH, 0.0);
        EXPECT_EQ(s.ETOT, 0.0);
        EXPECT_EQ(s.PTOT, 0.0);
        EXPECT_EQ(s.fall_rate, 0.0);
        EXPECT_EQ(s.on_count, 0);
        EXPECT_EQ(s.last_turn_on, 0.0);
    }
    // The sixth new point runs the block.
    evaluate_at(6 * kStep, {0.7, 2.0});
    EXPECT_GT(state().ETOT, 0.0);
    EXPECT_EQ(state().last_turn_on, 6 * kStep);
}

TEST_F(SwitchingTest, SteadyConductionIsOneTurnOnAndIntegratesItsPower) {
    start(Family::Transient);
    const int n = 20;  // points 0 to 20; the block runs at 6 to 20
    const auto after = run(junction(repeated(0.7, n + 1), 2.0));
    const diode::InstanceState& s = after.back();
    EXPECT_EQ(s.last_turn_on, 6 * kStep);
    EXPECT_EQ(s.PSWITCH, 0.0);  // nothing was dissipated before the turn-on
    EXPECT_EQ(s.on_count, 0);   // the older voltages are high as well now
    EXPECT_EQ(s.off_count, 0);
    const double p = 2.0;
    EXPECT_NEAR(s.ESWITCH, p * kStep * (n - 5), 1e-18);
    // Trapezoids over the completed steps; the first one starts from PEL 0.
    EXPECT_NEAR(s.ETOT, p * kStep * (n - 5.5), 1e-18);
    EXPECT_NEAR(s.PTOT, s.ETOT / (n * kStep), 1e-12);
    // The turn-on counter runs while the older voltages are still low.
    EXPECT_EQ(after[6].on_count, 1);
    EXPECT_EQ(after[8].on_count, 3);
    EXPECT_EQ(after[9].on_count, 0);
}

TEST_F(SwitchingTest, SwitchingEnergyAddsThePresentStepTotalEnergyTheCompletedOne) {
    // Points 1 us apart while the host hands over a step of 2.5 us: ESWITCH
    // adds PEL times the step at the call, ETOT the trapezoids of the points.
    start(Family::Transient);
    const int n = 20;
    const double step = 2.5 * kStep;
    const diode::InstanceState s = run(junction(repeated(0.7, n + 1), 2.0), step).back();
    ASSERT_EQ(s.last_turn_on, 6 * kStep);
    EXPECT_NEAR(s.ESWITCH, 2.0 * step * (n - 5), 1e-18);
    EXPECT_NEAR(s.ETOT, 2.0 * kStep * (n - 5.5), 1e-18);
}

TEST_F(SwitchingTest, FirstTurnOnDividesTheEnergySoFarByTheTime) {
    start(Family::Transient);
    // Reverse up to point 11, forward from 12: a turn-off event at point 6,
    // quiet calls from 9 on, and the turn-on once the two newest voltages are
    // forward and the two oldest still reverse, at point 14.
    const auto after = run(junction(joined(repeated(-0.7, 12), repeated(0.7, 8)), 3.0));
    EXPECT_EQ(after[6].off_count, 1);
    EXPECT_EQ(after[6].on_count, 1);
    EXPECT_EQ(after[9].off_count, 0);
    EXPECT_EQ(after[13].last_turn_on, 0.0);
    EXPECT_EQ(after[14].last_turn_on, 14 * kStep);
    EXPECT_EQ(after[14].off_count, 1);
    // Eight gated calls of 3 W before the turn-on, over the 14 steps since time 0.
    EXPECT_NEAR(after[13].ESWITCH, 8 * 3.0 * kStep, 1e-18);
    EXPECT_NEAR(after[14].PSWITCH, after[13].ESWITCH / (14 * kStep), 1e-12);
    EXPECT_NEAR(after[14].ESWITCH, 3.0 * kStep, 1e-18);
    // The power holds until the next turn-on.
    EXPECT_EQ(after.back().PSWITCH, after[14].PSWITCH);
}

TEST_F(SwitchingTest, AnEventNeedsAQuietCallSinceTheOppositeOne) {
    // The same forward edge at point 8, once right after a turn-off event
    // (whose counter it continues) and once after calls that met neither
    // condition.
    const struct {
        double before;  // junction voltage of points 0 to 6
        double turn_on;
    } cases[] = {{-0.7, 0.0}, {0.0, 8 * kStep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        start(Family::Transient);
        const auto after = run(junction(joined(joined(repeated(c.before, 7), {2.1}), repeated(0.7, 8))));
        EXPECT_EQ(after.back().last_turn_on, c.turn_on);
    }
}

TEST_F(SwitchingTest, AnEdgeNeedsTheOlderVoltagesWithinAHundredthOfUt) {
    // The two oldest voltages of the window add up to 0.02 V (between Ut/100
    // and Ut, Ut about 34 mV) or to 0.2 mV when the edge reaches the newest
    // two at point 12; a turn-off is the mirror image.
    const struct {
        double before;
        bool event;
    } cases[] = {{0.01, false}, {0.0001, true}};
    for (const double sign : {1.0, -1.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(sign * c.before);
            start(Family::Transient);
            const auto vj = joined(joined(repeated(sign * c.before, 11), {sign * 2.1}), repeated(sign * 0.7, 8));
            const auto after = run(junction(vj));
            if (sign > 0) {
                EXPECT_EQ(after.back().last_turn_on, c.event ? 12 * kStep : 0.0);
            } else {
                // A turn-off event sets the turn-on counter to 1.
                EXPECT_EQ(after[12].off_count, c.event ? 1 : 0);
                EXPECT_EQ(after[12].on_count, c.event ? 1 : 0);
            }
        }
    }
}

TEST_F(SwitchingTest, ATurnOnWithinOneStepOfTheLastGivesNoPower) {
    // The first turn-on comes at point 14 with energy dissipated before it; a
    // present step longer than the period since time 0 writes no power.
    const std::vector<Point> points = junction(joined(repeated(-0.7, 12), repeated(0.7, 4)), 3.0);
    for (const double step : {kStep, 20 * kStep}) {
        SCOPED_TRACE(step);
        start(Family::Transient);
        const auto after = run(points, step);
        ASSERT_EQ(after.back().last_turn_on, 14 * kStep);
        ASSERT_GT(after[13].ESWITCH, 0.0);
        if (step > 14 * kStep) {
            EXPECT_EQ(after.back().PSWITCH, 0.0);
        } else {
            EXPECT_GT(after.back().PSWITCH, 0.0);
        }
    }
}

TEST_F(SwitchingTest, IraiseIsTheCurrentSlopeOverTheLastCompletedStep) {
    start(Family::Transient);
    const double slope = 5e6;  // A/s
    std::vector<Point> points;
    for (int k = 0; k <= 10; ++k) points.push_back({0.7, 2.0 + slope * k * kStep});
    run(points);
    EXPECT_NEAR(device().read("IRAISE"), slope, slope * 1e-9);

    // Back to the last accepted point, then on again: the completed step is
    // 0, which gives no slope and adds no energy.
    const double etot = state().ETOT;
    evaluate_at(9 * kStep, points[9]);
    evaluate_at(10 * kStep, points[10]);
    EXPECT_EQ(state().step_hist[0], 0.0);
    EXPECT_EQ(device().read("IRAISE"), 0.0);
    EXPECT_EQ(state().ETOT, etot);
}

}  // namespace
}  // namespace test
