// Diode circuits through hostsim and the real plug-in, against closed forms
// of the junction law and of the thermal network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "helpers.h"

#ifdef HOSTSIM_REAL_PLUGIN

namespace hostsim::test {
namespace {

constexpr double kUt23 = 1.35 * (23.0 + 273.15) * 8.616e-5;  // M (k/q) T at 23 degrees
constexpr double kIs = 1e-14;
constexpr double kShunt = 1e-12;  // S across the device without a fault

// Device current at terminal voltage v of a junction with series resistance
// rb, from the junction law V = Ut ln(I/Is + 1) + RB I, solved by bisection
// on the junction current.  The model's leakage Is tanh(vj) and its 1e-12 S
// shunt are added, so that the closed form holds right above the crossover.
double device_current(double v, double rb) {
    double lo = 0.0, hi = v / std::max(rb, 1e-3) + 1.0;
    auto terminal_voltage = [rb](double ij) {
        const double vj = kUt23 * std::log(ij / kIs + 1.0);
        return vj + rb * (ij + kIs * std::tanh(vj));
    };
    for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        (terminal_voltage(mid) > v ? hi : lo) = mid;
    }
    const double ij = 0.5 * (lo + hi);
    return ij + kIs * std::tanh(kUt23 * std::log(ij / kIs + 1.0)) + kShunt * v;
}

TEST(DiodeCircuit, ForwardSweepFollowsTheJunctionLaw) {
    const Simulation run = simulate(kForwardSweep, HOSTSIM_REAL_PLUGIN);
    const ResultTable& t = run.table("dc");
    const double crossover = 3.6e-10;
    double worst = 0.0;
    int compared = 0;
    for (const auto& row : t.rows) {
        const double v = row[1], current = row[2];
        if (current < 1.05 * crossover) continue;
        const double expected = device_current(v, 0.1);
        worst = std::max(worst, std::fabs(current - expected) / expected);
        ++compared;
    }
    std::printf("forward sweep: max relative error %.3g over %d points\n", worst, compared);
    RecordProperty("max_relative_error", std::to_string(worst));
    EXPECT_GT(compared, 150);
    EXPECT_LT(worst, 1e-6);
    // The sweep spans the law from below a microampere to above an ampere.
    EXPECT_GT(t.rows.back()[2], 1.0);
}

TEST(DiodeCircuit, ReverseBiasBlocks) {
    const Simulation run = simulate(R"(reverse bias
V1 a 0 DC -50
D1 a 0 TEMPAMB=23 TEMP0=23
.options gmin=0
.op
.print op D1:I D1:V
)",
                                    HOSTSIM_REAL_PLUGIN);
    const ResultTable& t = run.table("op");
    // The blocking line of 1e9 Ohm, the leakage and the shunt.
    const double expected = -50.0 / 1e9 - kIs - kShunt * 50.0;
    EXPECT_NEAR(t.rows.at(0).at(static_cast<std::size_t>(t.column("D1:I"))), expected, 1e-6 * std::fabs(expected));
}

// Thermal resistances 0.5 and 1 K/W, then convection 10 mW/cm2/K over
// 10 cm2 and conduction 0.4 W/K to the ambient: 3.5 K/W in all, no radiation.
constexpr const char* kThermal =
    "TEMPAMB=40 TEMP0=23 R_THERM_I=0.5 R_THERM_C=1 ALPHA_CONV=10m A_CONV=10 G_COND_AMB=0.4 SIGMA_RAD=0";

TEST(DiodeCircuit, StaticThermalOperatingPoint) {
    const Simulation run = simulate(std::string(R"(static thermal
I1 0 a DC 5
D1 a 0 TYPE_THERM=1 RB=20m )") + kThermal + R"(
.options reltol=1e-9 abstol=1e-15
.op
.print op D1:PEL D1:TEMP_JNCT D1:TEMP_INTR D1:TEMP_C D1:PCOND D1:PCONV D1:V
)",
                                    HOSTSIM_REAL_PLUGIN);
    const ResultTable& t = run.table("op");
    auto at = [&t](const char* column) { return t.rows.at(0).at(static_cast<std::size_t>(t.column(column))); };
    const double pel = at("D1:PEL");
    EXPECT_NEAR(pel, 5.0 * at("D1:V"), 1e-12 * pel);
    const double rise = at("D1:TEMP_JNCT") - 40.0;
    const double error = std::fabs(rise - pel * 3.5) / (pel * 3.5);
    std::printf("static thermal: PEL %.6g W, rise %.9g K, relative error %.3g\n", pel, rise, error);
    RecordProperty("relative_error", std::to_string(error));
    EXPECT_GT(rise, 5.0);
    EXPECT_LT(error, 1e-6);
    EXPECT_NEAR(at("D1:TEMP_INTR") - 40.0, pel * 3.0, 1e-6 * pel * 3.0);
    EXPECT_NEAR(at("D1:TEMP_C") - 40.0, pel * 2.0, 1e-6 * pel * 2.0);
    // Conduction and convection share the case's heat in proportion.
    EXPECT_NEAR(at("D1:PCOND") + at("D1:PCONV"), pel, 1e-6 * pel);
    EXPECT_NEAR(at("D1:PCOND") / at("D1:PCONV"), 4.0, 1e-9);
}

TEST(DiodeCircuit, HeatingTransientApproachesTheStaticRise) {
    // Only the case holds heat, 1 J/K against 0.5 W/K to the ambient: one
    // time constant of 2 s.  The drive steps on at 1 ms, through a resistor
    // or as a current that the blocking junction must take at once.
    const char* drives[] = {
        "V1 in 0 PULSE(0 10 1m 1u 1u 100 200)\nR1 in a 1.8\n",
        "I1 0 a PULSE(0 5 1m 1u 1u 100 200)\n",
    };
    for (const char* drive : drives) {
        SCOPED_TRACE(drive);
        const Simulation run = simulate(std::string("dynamic thermal\n") + drive +
                                            "D1 a 0 TYPE_THERM=2 RB=20m C_THERM_J=0 C_THERM_I=0 C_THERM_AMB=1 " +
                                            kThermal + "\n.tran 5m 20\n.print tran D1:PEL D1:TEMP_JNCT D1:TEMP_C\n",
                                        HOSTSIM_REAL_PLUGIN);
        const ResultTable& t = run.table("tran");
        const int pel = t.column("D1:PEL"), tj = t.column("D1:TEMP_JNCT"), tc = t.column("D1:TEMP_C");
        const auto& last = t.rows.back();
        const double static_rise = last[static_cast<std::size_t>(pel)] * 3.5;
        const double final_error = std::fabs(last[static_cast<std::size_t>(tj)] - 40.0 - static_rise) / static_rise;
        // The case after one time constant: 1 - 1/e of its final rise, within
        // the few per cent by which the power drifts as the junction warms.
        const double case_final = last[static_cast<std::size_t>(tc)] - 40.0;
        const double case_at_tau = sample(t, "D1:TEMP_C", 2.0 + 1e-3) - 40.0;
        const double fraction = case_at_tau / case_final;
        std::printf("dynamic thermal: final error %.3g, case at tau %.4f of its final rise\n", final_error, fraction);
        EXPECT_LT(final_error, 1e-3);
        EXPECT_NEAR(fraction, 1.0 - std::exp(-1.0), 0.02);
        // No heat is held between junction and case: their difference follows
        // the power at once, as closely as Newton's tolerances (reltol 1e-3
        // of each unknown) resolve it: about 2e-6 of the difference here.
        for (const auto& row : t.rows) {
            if (row[0] < 2e-3) continue;
            const double p = row[static_cast<std::size_t>(pel)];
            EXPECT_NEAR(row[static_cast<std::size_t>(tj)] - row[static_cast<std::size_t>(tc)], 1.5 * p, 1e-6 + 1e-5 * p);
        }
    }
}

double op_value(const Simulation& run, const char* column) {
    const ResultTable& t = run.table("op");
    return t.rows.at(0).at(static_cast<std::size_t>(t.column(column)));
}

TEST(DiodeCircuit, MirroredDeviceWithSwappedPinsIsTheExactMirror) {
    // TYPE_D = -1 between swapped pins against TYPE_D = 1, forward and in
    // reverse at 125 degrees with a saturation current that makes the
    // leakage, about 9 uA, most of the reverse current.
    for (const char* bias : {"0.9", "-10"}) {
        SCOPED_TRACE(bias);
        auto current = [bias](const char* device) {
            const Simulation run = simulate(std::string("mirror\nV1 in 0 DC ") + bias + "\nR1 in a 1\n" + device +
                                                " TEMPAMB=125 ISAT0=1e-9\n.options reltol=1e-9 abstol=1e-15\n.op\n.print op I(V1)\n",
                                            HOSTSIM_REAL_PLUGIN);
            return op_value(run, "I(V1)");
        };
        const double plain = current("D1 a 0");
        const double mirrored = current("D1 0 a TYPE_D=-1");
        std::printf("mirror at %s V: %.17g A against %.17g A\n", bias, mirrored, plain);
        EXPECT_NEAR(mirrored, plain, 1e-12 * std::fabs(plain));
        if (bias[0] == '-') {
            EXPECT_GT(std::fabs(plain), 5e-6);
        }
    }
}

TEST(DiodeCircuit, SelfHeatedOperatingPointsConvergeFromScratch) {
    // A current source into a diode heated by its own power: the first
    // iterates would heat the junction to absurd temperatures.  Without
    // radiation the rise is the power times the chain's resistance, here
    // 1u + 1 + 1 / (10m 10) K/W; with it (the defaults) the rise is lower.
    constexpr double kChain = 1e-6 + 1.0 + 10.0;
    for (const double amps : {1.0, 3.0, 5.0, 50.0}) {
        for (const char* radiation : {"", " SIGMA_RAD=0"}) {
            SCOPED_TRACE(std::to_string(amps) + radiation);
            // Tight tolerances where the comparison asks for them; hostsim's
            // defaults with radiation, whose Jacobian slope is a quarter of the
            // derivative, so that Newton approaches slowly at high temperatures.
            const bool radiating = *radiation == '\0';
            const Simulation run = simulate("self-heated\nI1 0 a DC " + std::to_string(amps) +
                                                "\nD1 a 0 TYPE_THERM=1 L=0" + radiation +
                                                (radiating ? "" : "\n.options reltol=1e-9 abstol=1e-15") +
                                                "\n.op\n.print op D1:TEMP_JNCT D1:PEL D1:V D1:I\n",
                                            HOSTSIM_REAL_PLUGIN);
            const double rise = op_value(run, "D1:TEMP_JNCT") - 23.0;
            const double pel = op_value(run, "D1:PEL");
            std::printf("self-heated %g A%s: rise %.6g K\n", amps, radiation, rise);
            if (radiating) {
                EXPECT_GT(rise, 0.0);
                EXPECT_LT(rise, pel * kChain);
                continue;
            }
            EXPECT_NEAR(rise, pel * kChain, 1e-6 * pel * kChain);
            // The junction law holds at the junction temperature reached: the
            // scaling follows it without a limit at the converged point.
            const double t = op_value(run, "D1:TEMP_JNCT") + 273.15, t0 = 23.0 + 273.15;
            const double ut = 1.35 * t * 8.616e-5;
            const double is = kIs * std::pow(t / t0, 3) * std::exp(1.1 / (ut + 1e-6) * (t - t0) / t0);
            // The source's current is the junction's plus its leakage Is tanh(vj).
            double ij = amps;
            for (int k = 0; k < 20; ++k) ij = amps - is * std::tanh(ut * std::log(ij / is + 1.0));
            const double expected_v = ut * std::log(ij / is + 1.0) + 1e-3 * amps;
            EXPECT_NEAR(op_value(run, "D1:V"), expected_v, 1e-6 * expected_v);
        }
    }
    // Through a resistor from a voltage source, too.
    const Simulation run = simulate(
        "self-heated through a resistor\nV1 in 0 DC 10\nR1 in a 1\nD1 a 0 TYPE_THERM=1 L=0\n.op\n.print op D1:I\n",
        HOSTSIM_REAL_PLUGIN);
    EXPECT_NEAR(op_value(run, "D1:I"), 8.9, 0.1);
}

}  // namespace
}  // namespace hostsim::test

#endif  // HOSTSIM_REAL_PLUGIN
