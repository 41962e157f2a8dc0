// The device's loss bookkeeping through hostsim, over the periods of the
// rectifier example, against integrals of its own power that the test forms
// from the accepted time points.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "helpers.h"

#ifdef HOSTSIM_REAL_PLUGIN

namespace hostsim::test {
namespace {

Simulation rectifier() {
    std::ifstream in(std::string(HOSTSIM_EXAMPLES_DIR) + "/rectifier_losses.cir");
    std::stringstream text;
    text << in.rdbuf();
    return simulate(text.str(), HOSTSIM_REAL_PLUGIN);
}

// The device takes its energies at the first call of each time point, from
// the solution hostsim hands it there: the last accepted one.  ETOT read at
// point k therefore holds the trapezoids of PEL up to point k - 1 (from the
// sixth point on, where PEL is still 0 here), and ESWITCH the rectangles
// PEL(k - 1) (t(k) - t(k - 1)) since the last turn-on.
double trapezoid(const ResultTable& t, std::size_t pel, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t k = from + 1; k <= to; ++k) {
        sum += 0.5 * (t.rows[k][pel] + t.rows[k - 1][pel]) * (t.rows[k][0] - t.rows[k - 1][0]);
    }
    return sum;
}

TEST(Losses, TotalEnergyIsTheIntegralOfThePowerOverTheAcceptedPoints) {
    const Simulation run = rectifier();
    const ResultTable& t = run.table("tran");
    const auto pel = static_cast<std::size_t>(t.column("D1:PEL"));
    const auto etot = static_cast<std::size_t>(t.column("D1:ETOT"));
    const auto ptot = static_cast<std::size_t>(t.column("D1:PTOT"));
    ASSERT_GT(t.rows.size(), 1000u);
    double worst = 0.0;
    for (std::size_t k = 100; k < t.rows.size(); k += 50) {
        const double expected = trapezoid(t, pel, 0, k - 1);
        worst = std::max(worst, std::fabs(t.rows[k][etot] - expected) / expected);
    }
    std::printf("ETOT against the trapezoids of PEL: max relative difference %.3g\n", worst);
    // The CSV carries ten significant digits.
    EXPECT_LT(worst, 1e-8);
    const auto& last = t.rows.back();
    EXPECT_NEAR(last[ptot], last[etot] / last[0], 1e-9 * last[ptot]);
}

TEST(Losses, SwitchingPowerIsTheEnergyOfOnePeriodOverItsLength) {
    const Simulation run = rectifier();
    const ResultTable& t = run.table("tran");
    const auto pel = static_cast<std::size_t>(t.column("D1:PEL"));
    const auto eswitch = static_cast<std::size_t>(t.column("D1:ESWITCH"));
    const auto pswitch = static_cast<std::size_t>(t.column("D1:PSWITCH"));
    // Turn-ons: where ESWITCH starts again from (nearly) nothing.  The first
    // one, from time 0, finds ESWITCH still at 0 and does not show.
    std::vector<std::size_t> turn_ons;
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        if (t.rows[k][eswitch] < 0.5 * t.rows[k - 1][eswitch]) turn_ons.push_back(k);
    }
    ASSERT_EQ(turn_ons.size(), 4u);
    for (std::size_t n = 1; n < turn_ons.size(); ++n) {
        SCOPED_TRACE(n);
        const std::size_t a = turn_ons[n - 1], b = turn_ons[n];
        const double period = t.rows[b][0] - t.rows[a][0];
        EXPECT_NEAR(period, 20e-3, 0.2e-3);
        // Rectangles against trapezoids over the same points: with equal
        // steps the difference telescopes to half a step times the power at
        // the period's ends, which is 0 there (the current just starts); the
        // changes of the step leave a residue of about 1e-4 of the energy.
        const double energy = trapezoid(t, pel, a - 1, b - 1);
        std::printf("period %zu: %.6g s, ESWITCH %.6g J against %.6g J\n", n, period, t.rows[b - 1][eswitch], energy);
        EXPECT_NEAR(t.rows[b - 1][eswitch], energy, 1e-3 * energy);
        EXPECT_NEAR(t.rows[b][pswitch], energy / period, 1e-3 * energy / period);
    }
}

}  // namespace
}  // namespace hostsim::test

#endif  // HOSTSIM_REAL_PLUGIN
