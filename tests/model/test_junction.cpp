// The junction law, its temperature scaling and the series resistance, read
// back from the entries and right-hand side of one evaluation.
#include <cmath>

#include "device_fixture.h"
#include "junction_law.h"

namespace test {
namespace {

class JunctionTest : public DeviceTest {
protected:
    // A Dc evaluation with junction voltage vj and junction current ij; the
    // first call settles TEMP_JNCT at the ambient, the second is read.
    void evaluate_junction(double vj, double ij, double cathode = 0.0) {
        for (int call = 0; call < 2; ++call) {
            set_solution({{1, cathode}, {2, cathode + vj}, {3, cathode + vj + 0.01}, {4, ij}, {5, 2.5}});
            evaluate();
        }
    }
};

TEST_F(JunctionTest, RegionsOfTheLawAtTheReferenceTemperature) {
    const JunctionLaw law = JunctionLaw::at(23.0);
    const double crossover = law.crossover();
    const double above = crossover * (1 + 1e-6);
    struct Case {
        const char* region;
        double vj;
        double ij;
        double slope_entry;  // entry 4
        double line_entry;   // entry 5
        double law_voltage;  // slot 4 + vj
        double conductance;  // small-signal, for the operating-point file
    };
    const Case cases[] = {
        {"blocking", -5.0, -1e-3, 0.0, -1e9, 0.0, 1e-9},
        {"zero current is blocking", 0.2, 0.0, 0.0, -1e9, 0.0, 1e-9},
        {"small-current line", 0.05, 1e-10, -1e9, 0.0, 0.1, 1e-9},
        {"just below the crossover", 0.3, crossover * (1 - 1e-6), -1e9, 0.0, 1e9 * crossover * (1 - 1e-6), 1e-9},
        {"just above the crossover", 0.3, above, -law.slope(above), 0.0, law.voltage(above), 1 / law.slope(above)},
        {"logarithmic law", 0.8, 2.0, -law.slope(2.0), 0.0, law.voltage(2.0), (law.is + 2.0) / law.ut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        start(Family::Dc);
        evaluate_junction(c.vj, c.ij);
        Instance& dev = device();
        EXPECT_EQ(dev.value(0), 1.0);
        EXPECT_EQ(dev.value(1), -1.0);
        EXPECT_EQ(dev.value(2), 1.0);
        EXPECT_EQ(dev.value(3), -1.0);
        EXPECT_DOUBLE_EQ(dev.value(4), c.slope_entry);
        EXPECT_EQ(dev.value(5), c.line_entry);
        EXPECT_NEAR(dev.rhs(4), c.law_voltage - c.vj, 1e-12);
        const double leakage = law.is * std::tanh(c.vj);
        EXPECT_DOUBLE_EQ(dev.rhs(2), -leakage);
        EXPECT_DOUBLE_EQ(dev.rhs(1), leakage);
        const diode::InstanceState s = state();
        EXPECT_DOUBLE_EQ(s.junction_voltage, c.vj);
        EXPECT_EQ(s.junction_current, c.ij > 0.0 ? c.ij : 0.0);
        EXPECT_EQ(s.I, 2.5);
        EXPECT_DOUBLE_EQ(s.V, c.vj + 0.01);
        EXPECT_DOUBLE_EQ(s.op_conductance, c.conductance);
    }
}

TEST_F(JunctionTest, OnlyDcEvaluationsFormTheOperatingPointConductance) {
    start(Family::Transient);
    evaluate_junction(0.8, 2.0);
    EXPECT_EQ(state().op_conductance, 0.0);
}

TEST_F(JunctionTest, ScalingTemperatureFollowsChangesUpTo100KAndLimitsLarger) {
    // The first call scales with the 20 degrees Init gave and reads the rise;
    // the second scales with the junction temperature that rise gives, limited.
    const double nan = std::nan("");
    auto limited = [](double change) { return std::copysign(100.0 * (1.0 + std::log(std::fabs(change) / 100.0)), change); };
    const struct {
        double rise;
        double scaling;  // degrees C
    } cases[] = {
        {50.0, 73.0},
        {97.0, 120.0},  // a change of exactly 100 K
        {-70.0, -47.0},
        {1e3, 20.0 + limited(1003.0)},
        {-203.0, 20.0 + limited(-200.0)},  // a fall is limited like a rise
        {1e11, 20.0 + limited(1e11 + 3.0)},
        {-1e6, -270.0},   // the limited change would reach -1001 degrees
        {1e300, 5000.0},  // and this one 68,700
        {nan, 20.0},      // no solution to follow
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rise);
        start(Family::Dc, {{"TYPE_THERM", "1"}});
        for (int call = 0; call < 2; ++call) {
            set_solution({{2, 0.8}, {4, 2.0}, {7, c.rise}});
            evaluate();
        }
        EXPECT_NEAR(state().scaling_temperature, c.scaling, 1e-9 * std::fabs(c.scaling));
        // The diffusion capacitance TAU Ij / Ut shows the thermal voltage used.
        EXPECT_NEAR(state().CDIFF, 10e-9 * 2.0 / JunctionLaw::at(c.scaling).ut, 1e-18);
    }
}

TEST_F(JunctionTest, CrossoverAtTheDefaults) {
    const JunctionLaw law = JunctionLaw::at(23.0);
    EXPECT_NEAR(law.ut, 0.0344, 1e-4);
    const double crossover = law.crossover();
    EXPECT_NEAR(crossover, 3.6e-10, 0.05e-10);
    EXPECT_NEAR(1e9 * crossover, 0.36, 0.005);
    // The model's crossover agrees with the bisection to 1e-6 relative: the
    // line holds just below it and the logarithm just above (previous test);
    // here the split is narrowed to 1e-9 and 1e-12 relative.
    for (const auto& [factor, on_line] : {std::pair{1 - 1e-9, true}, std::pair{1 + 1e-9, false},
                                          std::pair{1 - 1e-12, true}, std::pair{1 + 1e-12, false}}) {
        SCOPED_TRACE(factor);
        start(Family::Dc);
        evaluate_junction(0.3, crossover * factor);
        if (on_line) EXPECT_EQ(device().value(4), -1e9);
        else EXPECT_NE(device().value(4), -1e9);
    }
}

TEST_F(JunctionTest, FirstCallUsesTheJunctionTemperatureThatInitSet) {
    // Init presets TEMP_JNCT to 20 degrees while the reference is 23: the
    // first call scales with 20, the next with the ambient the first set.
    start(Family::Dc, {{"TEMPAMB", "60"}});
    set_solution({{2, 0.8}, {4, 2.0}});
    evaluate();
    EXPECT_NEAR(device().rhs(4), JunctionLaw::at(20.0).voltage(2.0) - 0.8, 1e-12);
    evaluate();
    const JunctionLaw second = JunctionLaw::at(60.0);
    EXPECT_NEAR(device().rhs(4), second.voltage(2.0) - 0.8, 1e-12);
    EXPECT_DOUBLE_EQ(device().value(4), -second.slope(2.0));
}

TEST_F(JunctionTest, ReversedPolarityMirrorsTheJunction) {
    start(Family::Dc, {{"TYPE_D", "-1"}});
    // Anode pin low: the junction is forward biased in the device's orientation.
    for (int call = 0; call < 2; ++call) {
        set_solution({{0, -1.0}, {1, 0.7}, {2, 0.0}, {3, -0.02}, {4, 2.0}, {5, -3.0}});
        evaluate();
    }
    Instance& dev = device();
    EXPECT_EQ(dev.value(0), -1.0);
    EXPECT_EQ(dev.value(1), 1.0);
    EXPECT_EQ(dev.value(2), -1.0);
    EXPECT_EQ(dev.value(3), 1.0);
    const diode::InstanceState s = state();
    EXPECT_DOUBLE_EQ(s.junction_voltage, 0.7);
    EXPECT_EQ(s.polarity, -1.0);
    EXPECT_EQ(s.I, 3.0);
    EXPECT_DOUBLE_EQ(s.V, 0.72);
    // The leakage flows in the junction's own orientation: forward, from
    // CATHODE to JunctionNode, for a positive junction voltage.
    const double leakage = JunctionLaw::at(23.0).is * std::tanh(0.7);
    EXPECT_DOUBLE_EQ(dev.rhs(2), leakage);
    EXPECT_DOUBLE_EQ(dev.rhs(1), -leakage);
}

TEST_F(JunctionTest, ZeroTypeDisconnectsTheJunction) {
    start(Family::Dc, {{"TYPE_D", "0"}});
    set_solution({{2, 0.5}, {4, 1.0}});
    evaluate();
    for (int entry = 0; entry < 4; ++entry) EXPECT_EQ(device().value(entry), 0.0) << entry;
    EXPECT_EQ(state().polarity, 1.0);
    EXPECT_EQ(state().junction_voltage, 0.0);
}

TEST_F(JunctionTest, SeriesResistanceEntry) {
    const std::pair<const char*, double> cases[] = {{"1m", -1e-3}, {"2.5", -2.5}, {"0", 0.0}, {"1e-12", 0.0}};
    for (const auto& [rb, entry] : cases) {
        start(Family::Dc, {{"RB", rb}});
        evaluate();
        EXPECT_DOUBLE_EQ(device().value(27), entry) << rb;
    }
}

}  // namespace
}  // namespace test
