// The thermal network in its three modes, read back from one evaluation.
#include <cmath>

#include "device_fixture.h"

namespace test {
namespace {

constexpr double kKelvin = 273.15;

// A device at 1 V between InnerNode and CATHODE carrying 2 A, with the
// thermal nodes 10, 6 and 4 K above the ambient and 0.5 W radiated.
class ThermalTest : public DeviceTest {
protected:
    void evaluate_hot(double t = 0.0, double a = 0.0) {
        set_solution({{1, 0.25}, {3, 1.25}, {5, 2.0}, {7, 10.0}, {8, 6.0}, {9, 4.0}, {10, 0.5}});
        evaluate(t, 1e-6, a);
    }
};

TEST_F(ThermalTest, IsothermalTiesEveryNodeToTheAmbient) {
    start(Family::Dc, {{"TYPE_THERM", "0"}, {"TEMPAMB", "40"}});
    evaluate_hot();
    const diode::InstanceState s = state();
    EXPECT_EQ(s.TEMP_JNCT, 40.0);
    EXPECT_EQ(s.TEMP_INTR, 40.0);
    EXPECT_EQ(s.TEMP_C, 40.0);
    EXPECT_EQ(s.PEL, 2.0);
    EXPECT_EQ(s.PCOND + s.PCONV + s.PRAD, 0.0);
    Instance& dev = device();
    EXPECT_EQ(dev.rhs(7), 0.0);
    EXPECT_EQ(dev.rhs(10), 0.5);
    for (int entry : {11, 14, 15, 18, 19}) EXPECT_EQ(dev.value(entry), 1e6) << entry;
    for (int entry : {12, 13, 16, 17}) EXPECT_EQ(dev.value(entry), -1e6) << entry;
    // The radiation slope is written in every mode, at the case temperature.
    EXPECT_DOUBLE_EQ(dev.value(21), std::pow((40.0 + kKelvin) / 100.0, 3) * 5.7e-12 * 1e6 * 10.0);
    EXPECT_EQ(dev.value(22), -1.0);
}

TEST_F(ThermalTest, StaticNetworkFromTheSolution) {
    start(Family::Dc, {{"TYPE_THERM", "1"}, {"TEMPAMB", "30"}, {"TEMP0", "25"}, {"R_THERM_I", "0.5"},
                       {"R_THERM_C", "2"}, {"ALPHA_CONV", "10m"}, {"A_CONV", "10"}, {"G_COND_AMB", "0.3"},
                       {"SIGMA_RAD", "5.7e-12"}, {"A_RAD", "20"}});
    evaluate_hot();
    const diode::InstanceState s = state();
    EXPECT_EQ(s.TEMP_JNCT, 40.0);
    EXPECT_EQ(s.TEMP_INTR, 36.0);
    EXPECT_EQ(s.TEMP_C, 34.0);
    EXPECT_EQ(s.PEL, 2.0);
    EXPECT_DOUBLE_EQ(s.PCOND, 4.0 * 0.3);
    EXPECT_DOUBLE_EQ(s.PCONV, 4.0 * 0.01 * 10.0);
    const double tc = 34.0 + kKelvin, t0 = 25.0 + kKelvin;
    const double prad = 5.7e-12 * 20.0 * (std::pow(tc, 4) - std::pow(t0, 4));
    EXPECT_NEAR(s.PRAD, prad, 1e-12 * std::fabs(prad) + 1e-15);
    Instance& dev = device();
    EXPECT_EQ(dev.rhs(7), 2.0);
    EXPECT_NEAR(dev.rhs(10), 0.5 - prad, 1e-12);
    EXPECT_EQ(dev.value(11), 2.0);
    EXPECT_EQ(dev.value(12), -2.0);
    EXPECT_EQ(dev.value(15), 0.5);
    EXPECT_EQ(dev.value(17), -0.5);
    EXPECT_DOUBLE_EQ(dev.value(19), 0.1 + 0.3);
    EXPECT_EQ(dev.value(20), 1.0);
    // A quarter of the derivative of the radiated power.
    EXPECT_NEAR(dev.value(21), 5.7e-12 * 20.0 * std::pow(tc, 3), 1e-15);
}

TEST_F(ThermalTest, SwitchingTheNetworkOffDropsItsFlowsAndTemperatures) {
    // TYPE_THERM imported, so that it can change between two calls.
    PluginHost& host = PluginHost::get();
    host.resolvable["THERM_MODE"] = {3.0, 1.0};
    host.values[{3.0, 1.0}] = 1.0;
    start(Family::Dc, {{"TYPE_THERM", "THERM_MODE"}, {"TEMPAMB", "30"}, {"G_COND_AMB", "0.3"},
                       {"TEMP0", "25"}});
    evaluate_hot();
    diode::InstanceState s = state();
    ASSERT_EQ(s.TEMP_C, 34.0);
    ASSERT_NE(s.PCOND, 0.0);
    ASSERT_NE(s.PCONV, 0.0);
    ASSERT_NE(s.PRAD, 0.0);
    host.values[{3.0, 1.0}] = 0.0;
    evaluate_hot();
    s = state();
    EXPECT_EQ(s.TEMP_JNCT, 30.0);
    EXPECT_EQ(s.TEMP_INTR, 30.0);
    EXPECT_EQ(s.TEMP_C, 30.0);
    EXPECT_EQ(s.PCOND, 0.0);
    EXPECT_EQ(s.PCONV, 0.0);
    EXPECT_EQ(s.PRAD, 0.0);
    EXPECT_EQ(device().rhs(7), 0.0);
}

TEST_F(ThermalTest, RadiationBalancesAgainstTheReferenceTemperature) {
    // The case at TEMP0 radiates nothing although the ambient differs.
    start(Family::Dc, {{"TYPE_THERM", "1"}, {"TEMPAMB", "20"}, {"TEMP0", "24"}});
    evaluate_hot();
    EXPECT_EQ(state().PRAD, 0.0);
}

TEST_F(ThermalTest, AbsentThermalResistanceTiesTheNodes) {
    // A resistance at or below 1e-12 K/W would be an infinite conductance.
    start(Family::Dc, {{"TYPE_THERM", "1"}, {"R_THERM_I", "0"}, {"R_THERM_C", "1e-12"}});
    evaluate_hot();
    EXPECT_EQ(device().value(11), 1e6);
    EXPECT_EQ(device().value(15), 1e6);
}

TEST_F(ThermalTest, DynamicModeStampsTheHeatCapacities) {
    // TYPE_THERM imported, so that it can change between two calls.
    PluginHost& host = PluginHost::get();
    host.resolvable["THERM_MODE"] = {3.0, 1.0};
    host.values[{3.0, 1.0}] = 2.0;
    start(Family::Transient, {{"TYPE_THERM", "THERM_MODE"}, {"C_THERM_J", "1m"}, {"C_THERM_I", "10m"},
                              {"C_THERM_AMB", "0.1"}});
    evaluate_hot(1e-6, 2e6);
    Instance& dev = device();
    const int derivative[] = {32, 35, 38};
    const double capacity[] = {1e-3, 1e-2, 0.1};
    for (int k = 0; k < 3; ++k) {
        const int entry = derivative[k];
        EXPECT_EQ(dev.value(entry), 2e6) << entry;
        EXPECT_EQ(dev.flags(entry) & UDM_FLAG_DERIVATIVE, UDM_FLAG_DERIVATIVE) << entry;
        EXPECT_DOUBLE_EQ(dev.value(entry + 1), capacity[k]) << entry;
        EXPECT_EQ(dev.value(entry + 2), -1.0) << entry;
    }
    // Static from the next call on: values drop to 0, the flags stay
    // (Setup set none on these entries; only the dynamic mode adds them).
    host.values[{3.0, 1.0}] = 1.0;
    evaluate_hot(2e-6, 2e6);
    for (int entry : derivative) {
        EXPECT_EQ(dev.value(entry), 0.0) << entry;
        EXPECT_EQ(dev.value(entry + 1), 0.0) << entry;
        EXPECT_EQ(dev.value(entry + 2), -1.0) << entry;
        EXPECT_EQ(dev.flags(entry) & UDM_FLAG_DERIVATIVE, UDM_FLAG_DERIVATIVE) << entry;
    }
    // Static from the start: no flags at all.
    host.values[{3.0, 1.0}] = 1.0;
    Instance& stat = start(Family::Transient, {{"TYPE_THERM", "THERM_MODE"}, {"C_THERM_J", "1m"}});
    evaluate_hot(1e-6, 2e6);
    for (int entry : derivative) {
        EXPECT_EQ(stat.value(entry), 0.0) << entry;
        EXPECT_EQ(stat.value(entry + 1), 0.0) << entry;
        EXPECT_EQ(stat.value(entry + 2), -1.0) << entry;
        EXPECT_EQ(stat.flags(entry), 0) << entry;
    }
}

}  // namespace
}  // namespace test
