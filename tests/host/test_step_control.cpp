// Time-step control: breakpoints, truncation-error steps and steps the
// device asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "helpers.h"

namespace hostsim::test {
namespace {

std::vector<double> times(const ResultTable& t) {
    std::vector<double> v;
    for (const auto& row : t.rows) v.push_back(row[0]);
    return v;
}

// Largest step whose interval starts inside [from, to).
double largest_step(const std::vector<double>& t, double from, double to) {
    double h = 0.0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k - 1] >= from && t[k - 1] < to) h = std::max(h, t[k] - t[k - 1]);
    }
    return h;
}
double smallest_step(const std::vector<double>& t, double from, double to) {
    double h = 1e300;
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k - 1] >= from && t[k - 1] < to) h = std::min(h, t[k] - t[k - 1]);
    }
    return h;
}

TEST(StepControl, PulseCornersAreHitAndStepsFollowTheActivity) {
    // tmax 1u lets the flat parts run with large steps.
    const Simulation run = simulate(R"(pulse into rc
V1 in 0 PULSE(0 1 2u 20n 20n 5u 20u)
R1 in out 100
C1 out 0 1n
.tran 1u 15u 0 1u
.print tran V(out)
)");
    const auto t = times(run.table("tran"));
    for (double corner : {2e-6, 2e-6 + 20e-9, 2e-6 + 20e-9 + 5e-6, 2e-6 + 20e-9 + 5e-6 + 20e-9}) {
        const bool hit = std::any_of(t.begin(), t.end(), [&](double x) { return x == corner; });
        EXPECT_TRUE(hit) << "no time point at the corner " << corner;
    }
    EXPECT_EQ(t.back(), 15e-6);
    // Around the rising edge (tau = 100 ns) the steps stay below tau
    // (ngspice's largest there is 67 ns); on the settled top of the pulse
    // and after it they grow to the limit.
    const double at_edge = largest_step(t, 2e-6, 2.1e-6);
    const double settled = largest_step(t, 4e-6, 7e-6);
    EXPECT_LT(at_edge, 0.1 * settled);
    EXPECT_GT(settled, 0.5e-6);
    EXPECT_LE(largest_step(t, 0.0, 15e-6), 1e-6 * (1 + 1e-12));
    // Steps grow again after the edge instead of staying small.
    EXPECT_GT(largest_step(t, 2.5e-6, 3.5e-6), 5.0 * smallest_step(t, 2.02e-6, 2.1e-6));
}

TEST(StepControl, CornersThatDifferByRoundingAreOneTimePoint) {
    // The period equals the width: the fall of one period and the start of
    // the next land within 1e-20 s of each other at 30 us and 60 us.
    const Simulation run = simulate(R"(pulse with its period equal to its width
V1 in 0 PULSE(0 10 0 1n 1n 10u 10u)
R1 in out 1k
C1 out 0 1n
.tran 100n 100u
.print tran V(out)
)");
    const std::vector<double> t = times(run.table("tran"));
    EXPECT_DOUBLE_EQ(t.back(), 100e-6);
    // Within each period the RC (1 us) charges to the 10 V the source holds
    // until it jumps back to 0 at the period's end.
    EXPECT_NEAR(sample(run.table("tran"), "V(out)", 29.9e-6), 10.0, 1e-3);
    EXPECT_GT(smallest_step(t, 0.0, 100e-6), 1e-16);
}

TEST(StepControl, PwlCornersAreTimePoints) {
    const Simulation run = simulate(R"(pwl
V1 in 0 PWL(0 0 1u 1 3u 1 3.5u -2 10u -2)
R1 in out 1k
C1 out 0 100p
.tran 100n 10u
.print tran V(in)
)");
    const auto t = times(run.table("tran"));
    for (double corner : {1e-6, 3e-6, 3.5e-6}) {
        EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](double x) { return x == corner; })) << corner;
    }
    EXPECT_NEAR(sample(run.table("tran"), "V(in)", 3.25e-6), -0.5, 1e-12);
}

// A step's first iterate lies on the line through the last two accepted
// points: along a ramp that line is the solution, so after the first step
// of each straight piece Newton confirms it in one iteration, where the last
// accepted point as first iterate takes two.
TEST(StepControl, TheFirstIterateFollowsTheLineThroughTheLastTwoPoints) {
    const Simulation run = simulate(R"(ramp into a divider
V1 in 0 PWL(0 0 10u 10 20u 0)
R1 in out 1k
R2 out 0 1k
.tran 100n 20u 0 100n
.print tran V(out)
)");
    const RunStatistics& s = run.stats.front();
    ASSERT_GT(s.accepted_steps, 150u);
    EXPECT_EQ(s.rejected_steps, 0u);
    // One iteration per step, and a second one on the two steps that follow
    // the corners at 0 and 10 us.
    EXPECT_LE(s.newton_iterations, s.accepted_steps + 4u);
    EXPECT_NEAR(sample(run.table("tran"), "V(out)", 5e-6), 2.5, 1e-3);
}

// The residual of a stiff node is judged by the error of the voltages that
// it stands for: with C/h = 1 S a predicted voltage 1e-5 V off leaves 1e-5 A
// at a node whose currents are about 1 mA, which Newton's next correction
// removes far inside the voltage's tolerance.  The steps of a sine into an
// RC are then accepted after one iteration; judged against the node's own
// currents alone they took two.
TEST(StepControl, AStiffNodeConvergesWithinTheToleranceOfItsVoltage) {
    const Simulation run = simulate(R"(sine into rc
V1 in 0 SIN(0 1 1k)
R1 in out 1k
C1 out 0 1u
.tran 1u 2m 0 1u
.print tran V(out)
)");
    const RunStatistics& s = run.stats.front();
    ASSERT_GT(s.accepted_steps, 2000u);
    EXPECT_LT(s.newton_iterations, s.accepted_steps * 11 / 10);
    // V(out) of the RC against its closed form (tau = 1 ms), at 1.5 ms.
    const double w = 2 * std::numbers::pi * 1e3, tau = 1e-3, t = 1.5e-3;
    const double k = 1.0 / (1.0 + w * w * tau * tau);
    const double exact = k * (std::sin(w * t) - w * tau * std::cos(w * t) + w * tau * std::exp(-t / tau));
    EXPECT_NEAR(sample(run.table("tran"), "V(out)", t), exact, 2e-4);
}

// A bridge turns two diodes on and two off every 10 ms.  Their junction
// currents change by factors from step to step there; extrapolated along
// their logarithms they stay on their side of zero, and the whole run takes
// about 2.5 iterations per step (3 when every unknown follows the line).
TEST(StepControl, JunctionCurrentsAreExtrapolatedAlongTheirLogarithms) {
    const Simulation run = simulate(R"(bridge rectifier
VS a 0 SIN(0 15 50)
RSRC a in 0.1
D1 in p
D2 0 p
D3 n in
D4 n 0
RL p n 20
CL p n 2200u
RP p 0 1meg
RN n 0 1meg
.tran 100u 0.2 0 100u
.print tran V(p) V(n)
)",
                                    HOSTSIM_REAL_PLUGIN);
    const RunStatistics& s = run.stats.front();
    ASSERT_GT(s.accepted_steps, 2000u);
    EXPECT_LT(s.newton_iterations, s.accepted_steps * 27 / 10);
    // The output charges to the peak less two diode drops.
    const double out = sample(run.table("tran"), "V(p)", 0.195) - sample(run.table("tran"), "V(n)", 0.195);
    EXPECT_GT(out, 12.0);
    EXPECT_LT(out, 14.0);
}

// Eight half-wave rectifiers of charge-storage devices (TAU = 100 ns) on
// one 50 kHz source, Gear-2.  A device's series current carries the rate of
// its diffusion charge, so Newton's last update moves it 1 + 1.5 TAU / h
// times as much as the junction current, and the junction current's own
// tolerance is 20 times that of the junction voltage it stands for.  With
// every update held to its own tolerance Newton took 2.66 iterations per
// step tried; with the unknowns whose Jacobian columns stay fixed left to
// the residuals 2.56, with the contraction bound on the rest 2.35, and with
// the junction current measured in its own equation 2.11.  The waveforms
// stay as close to a run at reltol 1e-5 as before (1.9e-4 and 3.9e-4 of
// their peaks, 8.2 V and 9.4 A).
TEST(StepControl, ChargeStorageCurrentsDoNotHoldNewtonBack) {
    std::string bank = "V1 s 0 SIN(0 10 50k)\n";
    for (int k = 1; k <= 8; ++k) {
        bank += fmt::format("R{0} s a{0} {1}\nC{0} o{0} 0 {2:.1f}u\nRL{0} o{0} 0 {3}\n", k, 1 + k % 5,
                            0.5 + 0.1 * (k % 3), 50 + 10 * (k % 11));
        bank += fmt::format("D{0} a{0} o{0} TYPE_DYN=1 TAU=100n C0_JNCT=1e-10\n", k);
    }
    const auto run_at = [&](const char* reltol) {
        return simulate(fmt::format("charge bank\n{}.options method=gear reltol={} abstol=1e-12 vntol=1e-6\n"
                                    ".tran 100n 40u 0 100n\n.print tran V(o1) I(V1)\n",
                                    bank, reltol),
                        HOSTSIM_REAL_PLUGIN);
    };
    const Simulation run = run_at("1e-3");
    const RunStatistics& s = run.stats.front();
    ASSERT_GT(s.accepted_steps, 400u);
    EXPECT_LT(s.newton_iterations, (s.accepted_steps + s.rejected_steps) * 9 / 4);
    const Simulation fine = run_at("1e-5");
    for (int k = 1; k < 80; ++k) {
        const double t = 0.5e-6 * k;
        EXPECT_NEAR(sample(run.table("tran"), "V(o1)", t), sample(fine.table("tran"), "V(o1)", t), 2.5e-3) << t;
        EXPECT_NEAR(sample(run.table("tran"), "I(V1)", t), sample(fine.table("tran"), "I(V1)", t), 6e-3) << t;
    }
}

}  // namespace
}  // namespace hostsim::test
