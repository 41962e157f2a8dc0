// The real device plug-in driven through hostsim: every family and stage,
// with the lock counts of every block checked after every call (the host
// checks them itself and stops on a block left locked), and its numbers
// against the device's documented laws.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <unistd.h>

#include "engine/error.h"
#include "engine/plugin.h"
#include "helpers.h"
#include "winmem.h"

namespace hostsim::test {
namespace {

const std::string& kReal = kRealPlugin;

class RealPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        if (kReal.empty()) GTEST_SKIP() << "the plug-in is not part of this build";
    }
    std::string temp(const std::string& name) const {
        return (std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))).string();
    }
};

TEST_F(RealPlugin, SchemaHasPinsParametersAndOutputs) {
    const PluginLibrary lib(kReal);
    ASSERT_EQ(lib.pins().size(), 2u);
    EXPECT_EQ(lib.pins()[0].name, "ANODE");
    EXPECT_EQ(lib.pins()[1].name, "CATHODE");
    EXPECT_EQ(lib.parameters().size(), 34u);
    EXPECT_EQ(lib.outputs().size(), 25u);
    EXPECT_EQ(lib.parameter_index("TYPE_D"), 0);
    EXPECT_EQ(lib.parameter_index("G_COND_AMB"), 33);
}

TEST_F(RealPlugin, EveryFamilyAndStageReturnsOkWithBalancedLocks) {
    const PluginLibrary lib(kReal);
    std::string defaults;
    for (const auto& p : lib.parameters()) defaults += (defaults.empty() ? "" : ",") + p.default_text;
    PluginInstance d(lib, "D1", defaults);
    const std::string op = temp("hostsim-real-op");
    struct Expect {
        Family family;
        int internal;
        int entries;
    };
    for (const Expect& e : {Expect{Family::Dc, 9, 32}, Expect{Family::Transient, 18, 60}, Expect{Family::Ac, 1, 9}}) {
        SCOPED_TRACE(family_name(e.family));
        d.init(e.family);
        EXPECT_EQ(d.internal_count(), e.internal);
        EXPECT_EQ(d.entries().size(), static_cast<std::size_t>(e.entries));
        d.setup(op);
        for (const auto& entry : d.entries()) {
            EXPECT_LT(entry.row, d.variable_count());
            EXPECT_LT(entry.column, d.variable_count());
        }
        std::vector<double> x(static_cast<std::size_t>(d.variable_count()), 0.0);
        x[0] = 0.7;
        const auto request = d.evaluate(x, {e.family == Family::Ac ? 1e3 : 0.0, 0.0, 0.0, 1e-15});
        EXPECT_FALSE(request.asked);
        bool finite = true;
        for (std::size_t k = 0; k < d.entries().size(); ++k) finite = finite && std::isfinite(d.results().value(k));
        EXPECT_TRUE(finite);
        // Beyond the schema the lookup knows the diagnostic outputs.
        EXPECT_EQ(d.lookup_output("I"), 1);
        EXPECT_EQ(d.lookup_output("TEMP_C"), 12);
        EXPECT_EQ(d.lookup_output("TRACE0"), 26);
        EXPECT_EQ(d.lookup_output("DD4"), 35);
        EXPECT_EQ(d.lookup_output("i"), 0);
        EXPECT_TRUE(std::isfinite(d.read_output(1)));
        EXPECT_THROW(d.read_output(36), SimError);
        if (e.family == Family::Dc) {
            d.write_operating_point(op);
            std::ifstream in(op);
            int lines = 0;
            for (std::string line; std::getline(in, line);) ++lines;
            EXPECT_EQ(lines, 12);
        }
        d.release();
    }
    EXPECT_GT(d.call_count(), 20u);
    std::filesystem::remove(op);
}

// The forward law of the junction: I = Is (exp(Vj / (M k T / q)) - 1) plus
// the leakage Is tanh(Vj), and V = Vj + RB I, at 23 C where Is = ISAT0.
TEST_F(RealPlugin, ForwardCharacteristicFollowsTheJunctionLaw) {
    const Simulation run = simulate(R"(forward sweep
V1 a 0 0
R1 a k 1
D1 k 0 RB=10m
.dc V1 0.6 3 0.3
.print dc D1:I D1:V D1:TEMP_JNCT
)", kReal);
    const ResultTable& t = run.table("dc");
    ASSERT_EQ(t.rows.size(), 9u);
    const double vt = 1.35 * (23.0 + 273.15) * 8.616e-5;
    const double is = 1e-14;
    for (const auto& row : t.rows) {
        const double i = row[1], v = row[2];
        EXPECT_EQ(row[3], 23.0);
        // Junction voltage for the current, by bisection on the law.
        double lo = 0.0, hi = 2.0;
        for (int k = 0; k < 200; ++k) {
            const double mid = 0.5 * (lo + hi);
            (is * std::expm1(mid / vt) + is * std::tanh(mid) > i ? hi : lo) = mid;
        }
        EXPECT_NEAR(v, 0.5 * (lo + hi) + 0.01 * i, 1e-6) << "at V1 = " << row[0];
        EXPECT_NEAR(row[0], i * 1.0 + v, 1e-6);  // the loop closes through R1
    }
}

TEST_F(RealPlugin, AcSmallSignalUsesTheOperatingPointFile) {
    // Small-signal model between the pins: the junction capacitance Cs in
    // parallel with RB/2 in series with (RB/2 + 1/g) || Cd, the values g,
    // Cs and Cd as the operating-point file holds them, at a forward and at a
    // reverse operating point, from 1 Hz to 100 MHz; hostsim adds no gmin.
    const double rb = 0.05;
    const double ut = 1.35 * (23.0 + 273.15) * 8.616e-5, is = 1e-14;
    for (const double bias : {1.2, -5.0}) {
        SCOPED_TRACE(bias);
        const std::string op = temp("hostsim-real-ac-op");
        RunOptions options;
        options.op_file = op;
        const Simulation run = simulate("small signal\nV1 a 0 DC " + std::to_string(bias) +
                                            " AC 1\nR1 a k 1\nD1 k 0 RB=50m TYPE_DYN=1\n.options gmin=0\n.op\n.ac dec 2 1 100meg\n"
                                            ".print op D1:I\n.print ac I(V1)\n",
                                        kReal, options);
        std::ifstream in(op);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 12u);
        const double g = std::stod(lines[6]), cs = std::stod(lines[8]), cd = std::stod(lines[9]);
        EXPECT_GT(cs, 0.0);
        // The conductance of the junction law at the DC solution: the inverse
        // slope of the logarithmic law forward, the 1e9 Ohm line in reverse.
        const double current = run.table("op").rows.at(0).at(1);
        if (bias > 0) {
            EXPECT_NEAR(g, (is + current) / ut, 1e-5 * g);
            EXPECT_GT(cd, 0.0);
        } else {
            EXPECT_EQ(g, 1e-9);
        }
        const double junction_r = rb / 2 + 1.0 / g;
        const auto& rows = run.table("ac").rows;
        ASSERT_EQ(rows.size(), 17u);
        for (const auto& row : rows) {
            const double w = 2.0 * std::numbers::pi * row[0];
            const std::complex<double> junction = 1.0 / junction_r + std::complex<double>(0.0, w * cd);
            const std::complex<double> y = std::complex<double>(0.0, w * cs) + 1.0 / (rb / 2 + 1.0 / junction);
            const double expected = std::abs(1.0 / (1.0 + 1.0 / y));
            EXPECT_NEAR(row[1], expected, 1e-5 * expected) << row[0] << " Hz";
        }
        std::filesystem::remove(op);
    }
}

TEST_F(RealPlugin, ImportedAmbientTemperatureReachesTheDevice) {
    const Simulation run = simulate(R"(ambient from a source
VAMB t 0 40
RT t 0 1k
V1 a 0 0.8
D1 a 0 TEMPAMB=VAMB TEMP0=V(t)
.op
.print op D1:TEMP_JNCT D1:I
)", kReal);
    EXPECT_DOUBLE_EQ(run.table("op").values("D1:TEMP_JNCT")[0], 40.0);
}

TEST_F(RealPlugin, ReverseRecoveryExampleSettlesInTheBlockingState) {
    std::ifstream in(std::string(HOSTSIM_EXAMPLES_DIR) + "/reverse_recovery.cir");
    std::stringstream text;
    text << in.rdbuf();
    const Simulation run = simulate(text.str(), kReal);
    const ResultTable& t = run.table("tran");
    // Forward: about (11.2 V - VF) / 1 ohm; at the end the diode blocks the
    // full -200 V and the current has died away.
    EXPECT_NEAR(sample(t, "I(L1)", 1e-6), 10.0, 0.3);
    const auto voltage = static_cast<std::size_t>(t.column("V(k)"));
    const auto current = static_cast<std::size_t>(t.column("I(L1)"));
    EXPECT_NEAR(t.rows.back()[voltage], -200.0, 0.1);
    EXPECT_LT(std::fabs(t.rows.back()[current]), 0.01);
    // The current passes through zero into reverse before the diode blocks.
    double most_negative = 0.0;
    for (const auto& row : t.rows) most_negative = std::min(most_negative, row[current]);
    EXPECT_LT(most_negative, -1.0);
    // The current falls at -(VR + VF) / L1 while the diode still conducts.
    const double slope = (sample(t, "I(L1)", 2.15e-6) - sample(t, "I(L1)", 2.05e-6)) / 0.1e-6;
    EXPECT_NEAR(slope, -(200.0 + 1.1) / 2e-6, 0.05 * 1e8);
}

}  // namespace
}  // namespace hostsim::test
