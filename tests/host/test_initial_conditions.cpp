// Initial conditions: .ic, C and L with IC= and .tran ... uic, against the
// closed forms of the circuits they start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.h"

namespace hostsim::test {
namespace {

// The largest |y - amplitude exp(-t/tau)| over the rows from 0.05 tau on.
double worst_decay_error(const ResultTable& t, const std::string& y, double amplitude, double tau) {
    const int col = t.column(y);
    EXPECT_GE(col, 0) << y;
    double worst = 0.0;
    for (const auto& row : t.rows) {
        if (row[0] < 0.05 * tau) continue;
        worst = std::max(worst, std::fabs(row[static_cast<std::size_t>(col)] - amplitude * std::exp(-row[0] / tau)));
    }
    return worst;
}

// Each circuit decays with tau = 1 ms from what its initial conditions
// give; without uic the IC= of an element is not used (ngspice's rule), and
// a capacitor's own IC= wins over the .ic of its node.
TEST(InitialConditions, DecayFromWhereTheyStart) {
    struct Case {
        const char* name;
        const char* lines;
        const char* probe;
        double amplitude;
    };
    const Case cases[] = {
        {"RC from .ic, uic", "R1 a 0 1k\nC1 a 0 1u\n.ic V(a)=5\n.tran 10u 5m uic\n", "V(a)", 5.0},
        {"RC from C IC=, uic", "R1 a 0 1k\nC1 a 0 1u IC=5\n.tran 10u 5m uic\n", "V(a)", 5.0},
        {"RC, C IC= over .ic", "R1 a 0 1k\nC1 a 0 1u IC=5\n.ic V(a)=2\n.tran 10u 5m uic\n", "V(a)", 5.0},
        {"RC, C IC= without uic", "R1 a 0 1k\nC1 a 0 1u IC=5\n.tran 10u 5m\n", "V(a)", 0.0},
        {"RL from L IC=, uic", "R1 a 0 1\nL1 a 0 1m IC=2\n.tran 10u 5m uic\n", "I(L1)", 2.0},
        {"RL, L IC= without uic", "R1 a 0 1\nL1 a 0 1m IC=2\n.tran 10u 5m\n", "I(L1)", 0.0},
    };
    for (const Case& c : cases) {
        const Simulation run = simulate(std::string("decay\n") + c.lines + ".print tran " + c.probe + "\n");
        const double worst = worst_decay_error(run.table("tran"), c.probe, c.amplitude, 1e-3);
        std::printf("%s: largest error %.3g\n", c.name, worst);
        EXPECT_LT(worst, 5e-3) << c.name;
    }
}

// Under uic the row at time 0 is the vector the transient starts from: the
// .ic voltages and the inductors' IC= currents.
TEST(InitialConditions, UicRowAtTimeZeroHoldsTheStartingValues) {
    const Simulation run = simulate(R"(start
V1 in 0 1
R1 in a 1k
C1 a 0 1u
L1 a b 1m IC=0.25
R2 b 0 10
.ic V(a)=3 V(b)=-1
.tran 1u 10u uic
.print tran V(a) V(b) V(in) I(L1)
)");
    const auto& first = run.table("tran").rows.front();
    EXPECT_EQ(first[0], 0.0);
    EXPECT_EQ(first[1], 3.0);
    EXPECT_EQ(first[2], -1.0);
    EXPECT_EQ(first[3], 0.0);  // no operating point: the source's node starts at 0 too
    EXPECT_EQ(first[4], 0.25);
}

// Without uic .ic holds its node through the transient's operating point
// (the source's current flows into the held node) and releases it for the
// steps: the capacitor charges on from the held voltage.  A .op beside it
// is not held.
TEST(InitialConditions, IcHoldsTheNodeDuringTheOperatingPointOnly) {
    const Simulation run = simulate(R"(held
V1 in 0 5
R1 in a 1k
C1 a 0 1u
.ic V(a)=2
.op
.tran 10u 5m
.print V(a) I(V1)
)");
    EXPECT_NEAR(run.table("op").values("V(a)").front(), 5.0, 1e-9);
    const ResultTable& t = run.table("tran");
    EXPECT_NEAR(t.rows.front()[1], 2.0, 1e-9);
    EXPECT_NEAR(t.rows.front()[2], -3e-3, 1e-12);
    double worst = 0.0;
    for (const auto& row : t.rows) {
        if (row[0] < 5e-5) continue;
        worst = std::max(worst, std::fabs(row[1] - (5.0 - 3.0 * std::exp(-row[0] / 1e-3))));
    }
    std::printf("RC released from .ic: largest error %.3g V\n", worst);
    EXPECT_LT(worst, 3e-3);
}

#ifdef HOSTSIM_REAL_PLUGIN
// Under uic the device is given no operating-point file: an old one of the
// name that --op-file gives is neither read (the device's outputs at time 0
// are those of its Init) nor replaced, and the circuit runs to its end.
TEST(InitialConditions, DeviceUnderUicStartsFromItsInitState) {
    const std::filesystem::path old_file =
        std::filesystem::temp_directory_path() / ("hostsim-ic-" + std::to_string(::getpid()) + ".op");
    const std::string old_text = "QOP\nUak\n-7\nIak\n10\ng\n1\nC\n1e-9\n1e-9\nQ\n1e-6\n";
    std::ofstream(old_file) << old_text;
    RunOptions options;
    options.op_file = old_file.string();
    const Simulation run = simulate(R"(diode under uic
V1 in 0 SIN(0 10 1k)
R1 in a 10
D1 a k TYPE_DYN=1
C1 k 0 10u IC=3
R2 k 0 1k
.ic V(a)=1
.tran 1u 2m uic
.print tran V(k) D1:I D1:V D1:CDIFF
)",
                                    HOSTSIM_REAL_PLUGIN, options);
    std::ostringstream after;
    after << std::ifstream(old_file).rdbuf();
    std::filesystem::remove(old_file);
    const ResultTable& t = run.table("tran");
    EXPECT_EQ(t.rows.front()[2], 0.0);
    EXPECT_EQ(t.rows.front()[3], 0.0);
    EXPECT_EQ(t.rows.front()[4], 0.0);
    EXPECT_NEAR(t.rows[1][1], 3.0, 1e-3);  // the capacitor's IC=
    EXPECT_NEAR(t.rows.back()[0], 2e-3, 1e-12);
    const std::vector<double> current = t.values("D1:I");
    EXPECT_GT(*std::max_element(current.begin(), current.end()), 0.1);
    EXPECT_EQ(after.str(), old_text);
}
#endif

TEST(InitialConditions, MisuseIsRefusedAtItsLine) {
    const ErrorCase cases[] = {
        {"t\nR1 a 0 1k\n.ic\n", "test.cir:3", ".ic names no node"},
        {"t\nR1 a 0 1k\n.ic V(a)\n", "test.cir:3", "expected NAME=value, found 'V(a)'"},
        {"t\nR1 a 0 1k\n.ic I(R1)=1\n", "test.cir:3", "expected V(node)=value, found 'I(R1)'"},
        {"t\nR1 a b 1k\nR2 b 0 1k\n.ic V(a,b)=1\n", "test.cir:4", "expected V(node)=value, found 'V(A,B)'"},
        {"t\nR1 a 0 1k\n.ic V(gnd)=1\n", "test.cir:3", "V(gnd) is ground"},
        {"t\n.ic V(a)=1\n.ic V(zz)=1\nR1 a 0 1k\n", "test.cir:3", ".ic: there is no node 'zz'"},
        {"t\nR1 a 0 1k\n.ic V(a)=x1\n", "test.cir:3", "bad number 'x1' for .ic V(a)"},
        {"t\nR1 a 0 1k\n.ic V(a)=1\n.ic V(A)=2\n", "test.cir:4", "V(a) is given already at test.cir:3"},
        {"t\nR1 a 0 1k IC=2\n", "test.cir:2", "R1: unexpected 'IC' after the value"},
        {"t\nC1 a 0 1u TC=2\n", "test.cir:2", "C1: unexpected 'TC' after the value"},
        {"t\nC1 a 0 1u IC\n", "test.cir:2", "C1: expected NAME=value, found 'IC'"},
        {"t\nC1 a 0 1u IC=1 IC=2\n", "test.cir:2", "C1: unexpected 'IC' after IC="},
        {"t\nL1 a 0 1m IC=z\n", "test.cir:2", "bad number 'z' for L1 IC"},
        {"t\nR1 a 0 1k\n.tran 1u 1m uic 2\n", "test.cir:3", "bad number 'uic' for .tran tstart"},
        {"t\nR1 a 0 1k\n.tran 1u uic\n", "test.cir:3", ".tran needs: tstep tstop [tstart [tmax]] [uic]"},
    };
    expect_errors(cases);
}

}  // namespace
}  // namespace hostsim::test
