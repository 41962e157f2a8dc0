// The equation contract with a device plug-in, end to end through the test
// plug-in (resistor, exponential junction with Jacobian-only entries,
// capacitance charge with time-derivative entries): each result is checked
// against a closed form that a wrong reading of the flags would miss.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "engine/error.h"
#include "engine/plugin.h"
#include "helpers.h"
#include "winmem.h"

namespace hostsim::test {
namespace {

const std::string kPlugin = HOSTSIM_FAKE_DEVICE;
constexpr double kVt = 0.025852;  // the test device's thermal voltage

// Junction voltage of R in series with IS*(exp(v/Vt)-1) across `v`,
// by bisection.
double junction_voltage(double v, double r, double is) {
    double lo = -1.0, hi = v;
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        const double residual = (mid - v) / r + is * std::expm1(mid / kVt);
        (residual > 0.0 ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
}

TEST(DeviceContract, LinearisedEntriesCarryTheJunctionInDc) {
    const Simulation run = simulate(R"(forward junction
V1 a 0 1
D1 a 0 R=1k IS=1e-14
.op
.dc V1 0.2 1 0.2
.print op D1:I D1:VJ
.print dc D1:I
)", kPlugin);
    const double vj = junction_voltage(1.0, 1e3, 1e-14);
    const ResultTable& op = run.table("op");
    EXPECT_NEAR(op.values("D1:VJ")[0], vj, 1e-6);
    EXPECT_NEAR(op.values("D1:I")[0], (1.0 - vj) / 1e3, 1e-9);
    const ResultTable& dc = run.table("dc");
    ASSERT_EQ(dc.rows.size(), 5u);
    for (const auto& row : dc.rows) {
        const double expected = (row[0] - junction_voltage(row[0], 1e3, 1e-14)) / 1e3;
        EXPECT_NEAR(row[1], expected, 1e-6 * std::fabs(expected) + 1e-12) << "at " << row[0] << " V";
    }
}

TEST(DeviceContract, DerivativeEntriesIntegrateTheCharge) {
    // With IS = 0 the device is R = 1k in series with C = 1n: the internal
    // node follows 1 - exp(-t/RC), and Q = C * VJ.
    const Simulation run = simulate(R"(rc inside the device
V1 a 0 PULSE(0 1 0 1p 1p 1 2)
D1 a 0 R=1k C=1n IS=0
.tran 10n 5u
.print tran D1:VJ D1:Q
)", kPlugin);
    const ResultTable& t = run.table("tran");
    const double tau = 1e-6;
    double worst = 0.0;
    for (const auto& row : t.rows) {
        if (row[0] < 0.05 * tau) continue;
        const double exact = 1.0 - std::exp(-row[0] / tau);
        worst = std::max(worst, std::fabs(row[1] - exact) / exact);
        EXPECT_NEAR(row[2], 1e-9 * row[1], 1e-15);
    }
    std::printf("device RC: max relative error %.3g\n", worst);
    EXPECT_LT(worst, 1e-3);
}

TEST(DeviceContract, ChargeErrorEstimateChoosesTheSteps) {
    // As above, but tmax = tau: the steps follow the truncation error of the
    // device's charge, measured in units of its derivative entries.
    const Simulation run = simulate(R"(rc inside the device, steps by the error estimate
V1 a 0 PULSE(0 1 0 1p 1p 1 2)
D1 a 0 R=1k C=1n IS=0
.tran 1u 10u 0 1u
.print tran D1:VJ
)", kPlugin);
    const double tau = 1e-6;
    double worst = 0.0;
    for (const auto& row : run.table("tran").rows) {
        if (row[0] < 0.05 * tau) continue;
        const double exact = 1.0 - std::exp(-row[0] / tau);
        worst = std::max(worst, std::fabs(row[1] - exact) / exact);
    }
    std::printf("device RC by error estimate: max relative error %.3g\n", worst);
    // No more than ngspice's steps leave for a capacitor in the same RC
    // (1.55e-2 with trap; hostsim's capacitor 1.14e-2).
    EXPECT_LT(worst, 1.6e-2);
}

TEST(DeviceContract, SourceSteppingReachesTheFullSource) {
    // With three Newton iterations per attempt neither plain Newton nor gmin
    // stepping reach this junction from zero; ramping the source does, and
    // the result is the operating point at the full 5 V.
    const Simulation run = simulate(R"(source stepping
V1 a 0 5
R1 a b 1
D1 b 0 R=1 IS=1e-14
.options itl1=3
.op
.print op D1:I D1:VJ
)", kPlugin);
    const double vj = junction_voltage(5.0, 2.0, 1e-14);
    const ResultTable& op = run.table("op");
    EXPECT_NEAR(op.values("D1:VJ")[0], vj, 1e-6);
    EXPECT_NEAR(op.values("D1:I")[0], (5.0 - vj) / 2.0, 1e-6);
}

TEST(DeviceContract, AcLinearisesAtTheOperatingPointFile) {
    // Small signal: R in series with (gd + jwC); gd at the DC point, which
    // the Ac family learns only from the operating-point file.
    const Simulation run = simulate(R"(ac of the device
V1 a 0 DC 0.7 AC 1
D1 a 0 R=100 C=1n IS=1e-14
.ac dec 5 1k 1g
.print ac I(V1)
)", kPlugin);
    const double vj = junction_voltage(0.7, 100.0, 1e-14);
    const double gd = 1e-14 * std::exp(vj / kVt) / kVt + 1e-15;
    const ResultTable& t = run.table("ac");
    ASSERT_EQ(t.rows.size(), 31u);
    for (const auto& row : t.rows) {
        const std::complex<double> y(gd, 2.0 * std::numbers::pi * row[0] * 1e-9);
        const std::complex<double> i = 1.0 / (100.0 + 1.0 / y);
        EXPECT_NEAR(row[1], std::abs(i), 1e-6 * std::abs(i)) << row[0];
        // The source current flows into the device: opposite phase.
        EXPECT_NEAR(std::remainder(row[2] - std::arg(-i) * 180.0 / std::numbers::pi, 360.0), 0.0, 1e-4) << row[0];
    }
}

TEST(DeviceContract, ImportedValuesFollowNodesAndSources) {
    const Simulation run = simulate(R"(imports
VCTL ctl 0 PWL(0 1 1u 3)
R1 ctl 0 1k
V1 a 0 1
D1 a 0 PROBE=V(CTL)
D2 a 0 PROBE=vctl
.op
.tran 100n 1u
.print op D1:PROBE D2:PROBE
.print tran D1:PROBE D2:PROBE
)", kPlugin);
    EXPECT_DOUBLE_EQ(run.table("op").values("D1:PROBE")[0], 1.0);
    EXPECT_DOUBLE_EQ(run.table("op").values("D2:PROBE")[0], 1.0);
    const ResultTable& t = run.table("tran");
    for (const auto& row : t.rows) {
        EXPECT_NEAR(row[1], 1.0 + 2e6 * row[0], 1e-9) << row[0];
        EXPECT_NEAR(row[2], 1.0 + 2e6 * row[0], 1e-12) << row[0];
    }
}

TEST(DeviceContract, MessagesNameTheInstanceThroughTheService) {
    std::vector<std::pair<int, std::string>> messages;
    set_message_sink([&](int severity, const std::string& text) { messages.emplace_back(severity, text); });
    simulate("named\nV1 a 0 1\nDOUT a 0\n.tran 1n 10n\n", kPlugin);
    set_message_sink([](int severity, const std::string& text) {
        std::fprintf(stderr, "plug-in %s: %s\n", describe_severity(severity).c_str(), text.c_str());
    });
    // One Init per family: Dc for the operating point, then Transient.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], std::make_pair(3, std::string("DOUT: init family 9")));
    EXPECT_EQ(messages[1], std::make_pair(3, std::string("DOUT: init family 0")));
}

TEST(DeviceContract, StepsTheDeviceAsksForAreTaken) {
    const Simulation run = simulate(R"(step requests
V1 a 0 PULSE(0 1 0 1n 1n 1 2)
D1 a 0 C=1n MAXSTEP=20n
.tran 1u 2u
.print tran D1:VJ
)", kPlugin);
    const ResultTable& t = run.table("tran");
    EXPECT_GT(run.stats[0].step_requests, 0u);
    for (std::size_t k = 1; k < t.rows.size(); ++k) EXPECT_LE(t.rows[k][0] - t.rows[k - 1][0], 20e-9 * (1 + 1e-9));
    EXPECT_NEAR(t.rows.back()[1], 1.0 - std::exp(-2.0), 2e-3);
}

TEST(DeviceContract, ATransientThatCannotGoOnSaysWhenAndWhy) {
    // The device's equations turn to NaN after 3 us.
    const std::string message = error_of("t\nV1 a 0 1\nD1 a 0 C=1n NANAFTER=3u\n.tran 100n 10u\n", kPlugin);
    const std::string lead = "test.cir:4: transient analysis stopped at t = ";
    ASSERT_EQ(message.rfind(lead, 0), 0u) << message;
    const double t = std::stod(message.substr(lead.size()));
    EXPECT_GT(t, 2.9e-6);
    EXPECT_LE(t, 3e-6);
    EXPECT_NE(message.find("Newton does not converge"), std::string::npos) << message;
}

// Each block the device leaves locked is found, whether the Evaluate ends
// with results or with a step request.
TEST(DeviceContract, ABlockLeftLockedAtEvaluateIsFoundHoweverTheCallEnds) {
    const PluginLibrary library(kPlugin);
    struct Case {
        const char* leak;
        const char* block;
    };
    const PluginInstance::EvaluatePoint within{1e-9, 1e-9, 1e9, 1e-15}, beyond{4e-9, 4e-9, 2.5e8, 1e-15};
    for (const Case c : {Case{"1", "state"}, Case{"2", "vector"}, Case{"3", "matrix"}}) {
        const std::string expected =
            std::string("plug-in left the ") + c.block + " block of D1 locked (1 locks) after Transient Evaluate";
        for (const auto& at : {within, beyond}) {
            // R C IS N MAXSTEP PROBE LEAKLOCK NANAFTER; Release reports the
            // lock again, which the destructor lets pass.
            PluginInstance device(library, "D1", std::string("1k,1n,0,1,1n,0,") + c.leak + ",0");
            device.init(Family::Transient);
            device.setup("");
            const std::vector<double> x(static_cast<std::size_t>(device.variable_count()), 0.0);
            EXPECT_EQ(message_of([&] { device.evaluate(x, at); }), expected) << "step " << at.step;
        }
    }
}

// hostsim holds a lock of its own on every block it hands over; a device
// that unlocks a block once more than it locked it takes that lock away,
// and hostsim takes it again: the run goes on as with a tidy device.
TEST(DeviceContract, AnUnlockTooManyLeavesTheRunAsItWas) {
    auto run = [](const char* leak) {
        return simulate(std::string("t\nV1 a 0 SIN(0 1 1meg)\nR1 a k 1k\nD1 k 0 C=1n LEAKLOCK=") + leak +
                            "\n.tran 10n 2u\n.print tran V(k) D1:I\n",
                        kPlugin);
    };
    const Simulation tidy = run("0");
    const Simulation sloppy = run("-1");
    const ResultTable& want = tidy.table("tran");
    const ResultTable& got = sloppy.table("tran");
    ASSERT_GT(want.rows.size(), 100u);
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t r = 0; r < want.rows.size(); ++r) EXPECT_EQ(got.rows[r], want.rows[r]) << "row " << r;

    const PluginLibrary library(kPlugin);
    PluginInstance device(library, "D1", "1k,1n,0,1,1n,0,-1,0");
    device.init(Family::Dc);
    device.setup("");
    const std::vector<double> x(static_cast<std::size_t>(device.variable_count()), 0.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NO_THROW(device.evaluate(x, {}));
        EXPECT_EQ(GlobalFlags(device.state_handle()) & GMEM_LOCKCOUNT, 1u) << "hostsim's own lock, after call " << k;
    }
}

TEST(DeviceContract, FailuresStopWithAClearMessage) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"t\nV1 a 0 1\nD1 a 0 LEAKLOCK=1\n.op\n", "left the state block of D1 locked (1 locks) after Dc Evaluate"},
        {"t\nV1 a 0 1\nD1 a 0 LEAKLOCK=2\n.op\n", "left the vector block of D1 locked (1 locks) after Dc Evaluate"},
        {"t\nV1 a 0 1\nD1 a 0 LEAKLOCK=3\n.op\n", "left the matrix block of D1 locked (1 locks) after Dc Evaluate"},
        {"t\nV1 a 0 1\nD1 a 0 RB=1\n.op\n", "test.cir:3: D1: the device has no parameter 'RB'"},
        {"t\nV1 a 0 1\nD1 a 0 R=1meg\n.op\n", "test.cir:3: D1: R=1meg: the device does not know 'meg'"},
        {"t\nV1 a 0 1\nD1 a 0 C=10uF\n.op\n", "test.cir:3: D1: C=10uF: bad number for the device"},
        {"t\nV1 a 0 1\nD1 a 0 PROBE=V(nowhere)\n.op\n", "test.cir:3: D1: PROBE=V(nowhere): there is no node 'nowhere'"},
        {"t\nV1 a 0 1\nD1 a 0 PROBE=R1\nR1 a 0 1k\n.op\n", "test.cir:3: D1: PROBE=R1: neither a number nor V(node)"},
        {"t\nV1 a 0 1\nD1 a 0 PROBE=1,2\n.op\n", "test.cir:3: D1: PROBE=1,2: a parameter value must not contain a comma"},
        {"t\nV1 a 0 1\nD1 a 0 R=\n.op\n", "test.cir:3: D1: parameter R has no value"},
        {"t\nV1 a 0 1\nD1 a 0\n.op\n.print op D1:NOPE\n", "test.cir:5: D1:NOPE: the device has no output 'NOPE'"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text, kPlugin);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << "\n -> " << message;
    }
}

}  // namespace
}  // namespace hostsim::test
