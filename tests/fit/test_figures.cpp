// The figure definitions: the recovery rules against waveforms with a closed
// form, and each simulated figure against the model's closed form.
#include <gtest/gtest.h>

#include <cmath>

#include "figures.h"

namespace fit {
namespace {

// A reverse current rising linearly to `irrm` in `ta` after a zero crossing
// at `t0`, then falling linearly to zero in `tb`, sampled every `dt`.
Waveform triangle(double t0, double irrm, double ta, double tb, double dt) {
    Waveform w;
    for (double t = 0.0; t < t0 + 2 * (ta + tb); t += dt) {
        const double s = t - t0;
        double reverse = s < 0 ? s * irrm / ta : s < ta ? s * irrm / ta : s < ta + tb ? irrm * (1 - (s - ta) / tb) : 0.0;
        w.t.push_back(t);
        w.i.push_back(-reverse);
    }
    return w;
}

TEST(RecoveryRules, TriangleWaveform) {
    const double t0 = 1e-6, irrm = 4.0, ta = 30e-9, tb = 60e-9, dt = 0.01e-9;
    const Waveform w = triangle(t0, irrm, ta, tb, dt);
    struct Case {
        const char* trr_rule;
        QrrRule qrr_rule;
        double trr, qrr;
    };
    // Any straight-line rule ends trr at the triangle's end; "level b" where
    // the fall has come back to b Irrm.  The integral stops at 2 % of Irrm.
    const double integral = irrm * ta / 2 + 1.02 * irrm / 2 * 0.98 * tb;
    const Case cases[] = {
        {"line 0.9 0.25", QrrRule::Integral, ta + tb, integral},
        {"line 1 0.25", QrrRule::Integral, ta + tb, integral},
        {"line 0.75 0.5", QrrRule::Triangle, ta + tb, irrm * (ta + tb) / 2},
        {"level 0.25", QrrRule::Triangle, ta + 0.75 * tb, irrm * (ta + 0.75 * tb) / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trr_rule);
        const auto f = measure_recovery(w, *parse_trr_rule(c.trr_rule), c.qrr_rule);
        ASSERT_TRUE(f);
        EXPECT_NEAR(f->t0, t0, 1e-15);
        EXPECT_NEAR(f->irrm, irrm, 1e-9);
        EXPECT_NEAR(f->trr, c.trr, 1e-12);
        EXPECT_NEAR(f->softness, (c.trr - ta) / ta, 1e-3);
        EXPECT_NEAR(f->qrr / c.qrr, 1.0, 1e-4);
    }
}

TEST(RecoveryRules, ExponentialTail) {
    // After a linear rise, the reverse current decays as exp(-s / tau): the
    // return times are tau ln(1 / level).
    const double t0 = 0.5e-6, irrm = 2.0, ta = 20e-9, tau = 40e-9, dt = 0.005e-9;
    Waveform w;
    for (double t = 0.0; t < t0 + ta + 12 * tau; t += dt) {
        const double s = t - t0;
        w.t.push_back(t);
        w.i.push_back(s < ta ? -s * irrm / ta : -irrm * std::exp(-(s - ta) / tau));
    }
    const auto line = measure_recovery(w, *parse_trr_rule("line 0.9 0.25"), QrrRule::Integral);
    ASSERT_TRUE(line);
    const double t9 = tau * std::log(1 / 0.9), t25 = tau * std::log(4.0);
    EXPECT_NEAR(line->trr / (ta + t9 + (t25 - t9) * 0.9 / 0.65), 1.0, 1e-4);
    EXPECT_NEAR(line->qrr / (irrm * ta / 2 + irrm * tau * 0.98), 1.0, 1e-4);
    const auto level = measure_recovery(w, *parse_trr_rule("level 0.25"), QrrRule::Integral);
    ASSERT_TRUE(level);
    EXPECT_NEAR(level->softness, t25 / ta, 1e-3);
}

TEST(RecoveryRules, WaveformWithoutRecoveryHasNoFigures) {
    Waveform w{{0, 1e-9, 2e-9}, {1.0, 0.5, 0.2}};
    EXPECT_FALSE(measure_recovery(w, TrrRule{}, QrrRule::Integral));
    // Crosses zero but never comes back from its reverse current.
    Waveform stuck{{0, 1e-9, 2e-9, 3e-9}, {1.0, -1.0, -2.0, -2.0}};
    EXPECT_FALSE(measure_recovery(stuck, TrrRule{}, QrrRule::Integral));
}

TEST(RecoveryRules, RuleTexts) {
    EXPECT_TRUE(parse_trr_rule("line 0.9 0.25"));
    EXPECT_TRUE(parse_trr_rule("line 1 0.25"));
    EXPECT_TRUE(parse_trr_rule("level 0.25"));
    for (const char* bad : {"line 0.25 0.9", "line 1.2 0.5", "line 0.9", "level 1", "level 0", "level 0.2 0.1",
                            "linear 0.9 0.25", "line 0.9 0.25 1", ""}) {
        EXPECT_FALSE(parse_trr_rule(bad)) << bad;
    }
    EXPECT_TRUE(parse_qrr_rule("integral"));
    EXPECT_TRUE(parse_qrr_rule("triangle"));
    EXPECT_FALSE(parse_qrr_rule("Integral"));
}

class SimulatedFigures : public ::testing::Test {
protected:
    static Part schottky() {
        Part p;
        p.set(Param::ISAT0, 1e-6);
        p.set(Param::M, 1.05);
        p.set(Param::RB, 0.02);
        p.set(Param::VGAP, 0.69);
        p.set(Param::TEMP0, 25);
        p.set(Param::C0_JNCT, 800e-12);
        p.set(Param::VDIFF_JNCT, 0.5);
        p.set(Param::ALPHA_JNCT, 0.6);
        p.set(Param::DELTA_JNCT, 0.1);
        p.set(Param::R_THERM_I, 0.4);
        p.set(Param::R_THERM_C, 1.1);
        p.set(Param::C_THERM_J, 2e-3);
        p.set(Param::C_THERM_I, 2e-2);
        return p;
    }
    Simulator sim{FIT_PLUGIN};
};

TEST_F(SimulatedFigures, ForwardVoltageIsTheJunctionLawWithItsResistance) {
    const Part part = schottky();
    const std::vector<double> currents{0.1, 1.0, 10.0};
    for (double tj : {25.0, 125.0}) {
        const auto vf = simulate_forward(sim, part, tj, currents);
        ASSERT_TRUE(vf);
        for (std::size_t k = 0; k < currents.size(); ++k)
            EXPECT_NEAR((*vf)[k], forward_closed_form(part, tj, currents[k]), 1e-6) << tj << " C, " << currents[k] << " A";
    }
    EXPECT_GT(forward_closed_form(part, 25, 1.0), forward_closed_form(part, 125, 1.0));
}

TEST_F(SimulatedFigures, CapacitanceIsTheJunctionLawAtTheReverseVoltage) {
    const Part part = schottky();
    const std::vector<double> vr{1.0, 10.0, 40.0};
    const auto cj = simulate_capacitance(sim, part, vr);
    ASSERT_TRUE(cj);
    for (std::size_t k = 0; k < vr.size(); ++k)
        EXPECT_NEAR((*cj)[k] / capacitance_closed_form(part, vr[k]), 1.0, 1e-4) << vr[k] << " V";
}

TEST_F(SimulatedFigures, ThermalResistanceIsTheChainToTheCase) {
    const auto rth = simulate_rth(sim, schottky());
    ASSERT_TRUE(rth);
    EXPECT_NEAR(*rth, 1.5, 1.5e-4);
}

TEST_F(SimulatedFigures, ThermalImpedanceFollowsTheTwoCapacityChain) {
    const Part part = schottky();
    const std::vector<double> times{1e-4, 1e-3, 1e-2, 0.1, 1.0};
    const auto zth = simulate_zth(sim, part, times);
    ASSERT_TRUE(zth);
    // The power changes a little as the junction warms; the ratio does not.
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_NEAR((*zth)[k] / zth_closed_form(part, times[k]), 1.0, 0.01) << times[k] << " s";
    EXPECT_NEAR(zth_closed_form(part, 100.0), 1.5, 1e-9);
}

TEST_F(SimulatedFigures, RecoveryCircuitTurnsOffAtTheStatedSlope) {
    Part part;
    part.set(Param::TAU, 200e-9);
    for (const RecoveryCondition c : {RecoveryCondition{8.0, 300e6, 400.0, 25.0}, RecoveryCondition{40.0, 50e6, 100.0, 125.0}}) {
        SCOPED_TRACE(c.didt);
        const auto run = simulate_recovery(sim, part, c, TrrRule{}, QrrRule::Integral);
        ASSERT_TRUE(run);
        const Waveform& w = run->waveform;
        // The secant over the last tenth of the forward current before the crossing.
        std::size_t k = 0;
        while (w.i[k] > 0.1 * c.forward_current || w.t[k] < 1e-6) ++k;
        const double slope = (w.i[k - 1] - 0.0) / (run->figures.t0 - w.t[k - 1]);
        EXPECT_NEAR(slope / c.didt, 1.0, 0.01);
        EXPECT_GT(run->figures.irrm, 0.0);
        EXPECT_GT(run->figures.qrr, 0.0);
    }
}

}  // namespace
}  // namespace fit
