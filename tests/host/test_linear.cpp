// Linear circuits against their closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <numbers>

#include "helpers.h"

namespace hostsim::test {
namespace {

class RcStep : public ::testing::TestWithParam<const char*> {};

TEST_P(RcStep, FollowsTheExponential) {
    // tau = 1 ms; the 1 ns rise shifts the response by 5e-7 tau only.
    const Simulation run = simulate(std::string(R"(rc step
V1 in 0 PULSE(0 1 0 1n 1n 1 2)
R1 in out 1k
C1 out 0 1u
.tran 10u 5m
.print tran V(out)
.options method=)") + GetParam() + "\n");
    const ResultTable& t = run.table("tran");
    const double tau = 1e-3;
    double worst = 0.0;
    int compared = 0;
    for (const auto& row : t.rows) {
        if (row[0] < 0.05 * tau) continue;
        const double exact = 1.0 - std::exp(-row[0] / tau);
        worst = std::max(worst, std::fabs(row[1] - exact) / exact);
        ++compared;
    }
    RecordProperty("max_relative_error", std::to_string(worst));
    std::printf("RC step (%s): max relative error %.3g over %d points\n", GetParam(), worst, compared);
    EXPECT_GT(compared, 100);
    EXPECT_LT(worst, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Methods, RcStep, ::testing::Values("trap", "gear"));

struct ErrorBound {
    const char* method;
    double bound;
};
class RcStepByErrorEstimate : public ::testing::TestWithParam<ErrorBound> {};

TEST_P(RcStepByErrorEstimate, KeepsTheErrorBounded) {
    // tmax = tau: the truncation-error estimate alone chooses the steps, so
    // an estimate that is too optimistic shows as a larger error.  The
    // bounds are what ngspice's steps leave on this circuit: 1.55e-2 (trap)
    // and 2.93e-2 (gear).
    const Simulation run = simulate(std::string(R"(rc step, steps by the error estimate
V1 in 0 PULSE(0 1 0 1n 1n 1 2)
R1 in out 1k
C1 out 0 1u
.tran 1m 10m 0 1m
.print tran V(out)
.options method=)") + GetParam().method + "\n");
    const double tau = 1e-3;
    double worst = 0.0;
    for (const auto& row : run.table("tran").rows) {
        if (row[0] < 0.05 * tau) continue;
        const double exact = 1.0 - std::exp(-row[0] / tau);
        worst = std::max(worst, std::fabs(row[1] - exact) / exact);
    }
    std::printf("RC step by error estimate (%s): max relative error %.3g\n", GetParam().method, worst);
    EXPECT_LT(worst, GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(Methods, RcStepByErrorEstimate,
                         ::testing::Values(ErrorBound{"trap", 1.6e-2}, ErrorBound{"gear", 3.0e-2}),
                         [](const ::testing::TestParamInfo<ErrorBound>& info) { return std::string(info.param.method); });

TEST(LinearTransient, SeriesRlcRingsAtTheDampedFrequency) {
    // L = 1 mH, C = 1 uF, R = 10 ohm: alpha = R/2L = 5000 1/s,
    // omega_d = sqrt(1/LC - alpha^2).
    const Simulation run = simulate(R"(series rlc
V1 in 0 PULSE(0 1 0 1n 1n 1 2)
R1 in a 10
L1 a b 1m
C1 b 0 1u
.tran 1u 1.5m
.print tran V(b)
)");
    const ResultTable& t = run.table("tran");
    const double alpha = 5000.0;
    const double omega_d = std::sqrt(1.0 / (1e-3 * 1e-6) - alpha * alpha);

    // Zero crossings of V(b) - 1 give the half period, the extremes between
    // them the decay per half period.
    std::vector<double> crossings, peaks;
    double extreme = 0.0;
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        const double y0 = t.rows[k - 1][1] - 1.0, y1 = t.rows[k][1] - 1.0;
        if (std::fabs(y1) > std::fabs(extreme)) extreme = y1;
        if ((y0 < 0.0) != (y1 < 0.0) && k > 1) {
            const double t0 = t.rows[k - 1][0], t1 = t.rows[k][0];
            crossings.push_back(t0 + (t1 - t0) * (-y0) / (y1 - y0));
            peaks.push_back(std::fabs(extreme));
            extreme = 0.0;
        }
    }
    ASSERT_GE(crossings.size(), 6u);
    const double half_period = (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
    const double omega_measured = std::numbers::pi / half_period;
    // Successive extremes shrink by exp(-alpha pi / omega_d).
    double decay = 0.0;
    for (std::size_t k = 1; k + 1 < peaks.size(); ++k) decay += std::log(peaks[k] / peaks[k + 1]);
    decay /= static_cast<double>(peaks.size() - 2);
    const double alpha_measured = decay * omega_measured / std::numbers::pi;
    const double f_error = std::fabs(omega_measured - omega_d) / omega_d;
    const double a_error = std::fabs(alpha_measured - alpha) / alpha;
    std::printf("RLC ring: frequency error %.3g, damping error %.3g\n", f_error, a_error);
    RecordProperty("frequency_error", std::to_string(f_error));
    RecordProperty("damping_error", std::to_string(a_error));
    EXPECT_LT(f_error, 1e-3);
    EXPECT_LT(a_error, 1e-2);
}

TEST(LinearAc, RcLowPassAcrossTheCornerFrequency) {
    const Simulation run = simulate(R"(rc low pass
V1 in 0 DC 0 AC 1
R1 in out 1k
C1 out 0 1u
.ac dec 50 1 100k
.print ac V(out)
)");
    const ResultTable& t = run.table("ac");
    const double fc = 1.0 / (2.0 * std::numbers::pi * 1e3 * 1e-6);
    double worst_mag = 0.0, worst_phase = 0.0;
    for (const auto& row : t.rows) {
        const double x = row[0] / fc;
        const double mag = 1.0 / std::sqrt(1.0 + x * x);
        const double phase = -std::atan(x) * 180.0 / std::numbers::pi;
        worst_mag = std::max(worst_mag, std::fabs(row[1] - mag) / mag);
        worst_phase = std::max(worst_phase, std::fabs(row[2] - phase));
    }
    // The -3 dB point, interpolated on the log-frequency grid.
    double f3 = 0.0;
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        const double m0 = t.rows[k - 1][1], m1 = t.rows[k][1], target = 1.0 / std::sqrt(2.0);
        if (m0 >= target && m1 < target) {
            const double l0 = std::log(t.rows[k - 1][0]), l1 = std::log(t.rows[k][0]);
            f3 = std::exp(l0 + (l1 - l0) * (m0 - target) / (m0 - m1));
        }
    }
    std::printf("RC AC: magnitude error %.3g, phase error %.3g deg, -3 dB at %.6g Hz (exact %.6g)\n", worst_mag,
                worst_phase, f3, fc);
    RecordProperty("magnitude_error", std::to_string(worst_mag));
    EXPECT_EQ(t.rows.size(), 251u);
    EXPECT_LT(worst_mag, 1e-9);
    EXPECT_LT(worst_phase, 1e-7);
    EXPECT_NEAR(f3, fc, 0.005 * fc);
}

TEST(LinearAc, CurrentIntoAParallelTankSeesItsImpedance) {
    // 1 A into node a, which C1 and the series R1-L1 load to ground:
    // V(a) = 1 / (jwC + 1/(R + jwL)), and I(L1) = V(a) / (R + jwL).
    const Simulation run = simulate(R"(parallel tank
I1 0 a DC 0 AC 1
C1 a 0 1u
R1 a b 10
L1 b 0 1m
.ac dec 10 100 100k
.print ac V(a) I(L1)
)");
    const ResultTable& t = run.table("ac");
    ASSERT_EQ(t.rows.size(), 31u);
    for (const auto& row : t.rows) {
        const double w = 2.0 * std::numbers::pi * row[0];
        const std::complex<double> branch(10.0, w * 1e-3);
        const std::complex<double> v = 1.0 / (std::complex<double>(0.0, w * 1e-6) + 1.0 / branch);
        const std::complex<double> i = v / branch;
        EXPECT_NEAR(row[1], std::abs(v), 1e-9 * std::abs(v)) << row[0] << " Hz";
        EXPECT_NEAR(row[2], std::arg(v) * 180.0 / std::numbers::pi, 1e-7) << row[0] << " Hz";
        EXPECT_NEAR(row[3], std::abs(i), 1e-9 * std::abs(i)) << row[0] << " Hz";
        EXPECT_NEAR(row[4], std::arg(i) * 180.0 / std::numbers::pi, 1e-7) << row[0] << " Hz";
    }
}

TEST(LinearDc, OperatingPointAndSweepOfADivider) {
    // 10 V over 1k + 3k with 1 mA pushed into the middle node.
    const Simulation run = simulate(R"(divider
V1 in 0 10
R1 in mid 1k
R2 mid 0 3k
I1 0 mid 1m
L1 mid tap 1u
R3 tap 0 1meg
.op
.dc V1 0 10 2.5
.print op V(mid) I(V1) I(L1) I(R2)
.print dc V(mid)
)");
    // Thevenin: 7.5 V behind 750 ohm, plus 1 mA * 750 ohm; R3 loads it.
    const double g = 1.0 / 1e3 + 1.0 / 3e3 + 1.0 / 1e6;
    const double vmid = (10.0 / 1e3 + 1e-3) / g;
    const ResultTable& op = run.table("op");
    EXPECT_NEAR(op.values("V(mid)")[0], vmid, 1e-9 * vmid);
    EXPECT_NEAR(op.values("I(V1)")[0], -(10.0 - vmid) / 1e3, 1e-12);
    EXPECT_NEAR(op.values("I(L1)")[0], vmid / 1e6, 1e-14);
    EXPECT_NEAR(op.values("I(R2)")[0], vmid / 3e3, 1e-12);
    const ResultTable& dc = run.table("dc");
    ASSERT_EQ(dc.rows.size(), 5u);
    for (const auto& row : dc.rows) EXPECT_NEAR(row[1], (row[0] / 1e3 + 1e-3) / g, 1e-9);
}

// Without a .print every node voltage and voltage source current is
// recorded, each under its own name, at every point: in instances too, and
// with no two columns of one value, so that a column read from another's
// node or source shows.
TEST(LinearDc, DefaultProbesRecordEachNodeAndSourceUnderItsName) {
    const Simulation run = simulate(R"(default probes
V1 in 0 6
X1 in mid HALF
R8 mid 0 9k
X2 mid out HALF
R9 out 0 1k
.subckt HALF a b
R1 a m 1k
V0 m n 1
R2 n b 1k
.ends
.op
.tran 1u 10u
)");
    // 1 mA through X1 to mid at 3 V, of which 2/3 mA go on through X2.
    const std::map<std::string, double> expected = {
        {"V(in)", 6.0},       {"V(x1.m)", 5.0},           {"V(x1.n)", 4.0},
        {"V(mid)", 3.0},      {"V(x2.m)", 3.0 - 2.0 / 3.0}, {"V(x2.n)", 2.0 - 2.0 / 3.0},
        {"V(out)", 2.0 / 3.0}, {"I(V1)", -1e-3},           {"I(X1.V0)", 1e-3},
        {"I(X2.V0)", 2e-3 / 3.0},
    };
    for (const char* analysis : {"op", "tran"}) {
        const ResultTable& t = run.table(analysis);
        ASSERT_EQ(t.columns.size(), expected.size() + 1) << analysis;
        EXPECT_GT(t.rows.size(), analysis == std::string("op") ? 0u : 10u);
        for (const auto& [label, value] : expected) {
            for (const double v : t.values(label)) EXPECT_NEAR(v, value, 1e-9 * std::fabs(value)) << analysis << " " << label;
        }
    }
}

TEST(LinearTransient, SineSourceThroughAnInductorLagsByTheImpedanceAngle) {
    // i(t) of a sine applied to R + L at steady state: amplitude
    // V/|Z| with Z = R + j w L; checked after the transient has died out.
    const Simulation run = simulate(R"(rl sine
V1 in 0 SIN(0 1 1k)
R1 in a 100
L1 a 0 15.915494m
.tran 2u 10m
.print tran I(L1)
)");
    const ResultTable& t = run.table("tran");
    const double w = 2.0 * std::numbers::pi * 1e3;
    const double z = std::hypot(100.0, w * 15.915494e-3);
    const double phi = std::atan2(w * 15.915494e-3, 100.0);
    double worst = 0.0;
    for (const auto& row : t.rows) {
        if (row[0] < 8e-3) continue;  // tau = L/R = 0.16 ms: long gone
        const double exact = std::sin(w * row[0] - phi) / z;
        worst = std::max(worst, std::fabs(row[1] - exact) * z);
    }
    std::printf("RL sine: max error %.3g of the amplitude\n", worst);
    EXPECT_LT(worst, 2e-3);
}

}  // namespace
}  // namespace hostsim::test
