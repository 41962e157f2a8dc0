// Charges, stray inductance, damping branch, fault latches and the AC stamp.
#include <cmath>

#include "device_fixture.h"
#include "junction_law.h"

namespace test {
namespace {

// Junction capacitance law, written from its closed form.
double reverse_law(double v, double c0, double vd, double a, double f) {
    return c0 * (f + (1.0 - f) / std::pow(1.0 - v / vd, a));
}
double forward_law(double v, double c0, double vd, double a, double f) {
    return c0 * (2.0 - std::exp(-v / (vd / (1.0 - f) / a)));
}

TEST_F(DeviceTest, JunctionChargeFollowsTheCapacitanceLaw) {
    const double c0 = 30e-12, vd = 0.6, a = 0.5, f = 0.5, p = 2e9;  // p: integration coefficient
    struct Case {
        double v;
        double c;
    };
    const Case cases[] = {{-100.0, reverse_law(-100.0, c0, vd, a, f)},
                          {0.0, c0},
                          {0.4, forward_law(0.4, c0, vd, a, f)}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.v);
        Instance& dev = start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "30p"}});
        set_solution({{1, 1.0}, {16, 1.0 + k.v}, {17, 2e-12}});
        evaluate(1e-9, 1e-9, p);
        const diode::InstanceState s = state();
        EXPECT_NEAR(s.CJNCT, k.c, 1e-9 * k.c);
        EXPECT_EQ(s.cap_floor, 0);
        EXPECT_EQ(dev.value(45), p);
        EXPECT_EQ(dev.value(46), -p);
        // C + D is dq/dv: check against a difference of q = C(v) v.
        const double h = 1e-4;
        auto q = [&](double v) { return (v <= 0 ? reverse_law(v, c0, vd, a, f) : forward_law(v, c0, vd, a, f)) * v; };
        const double dq = k.v == 0.0 ? c0 : (q(k.v + h) - q(k.v - h)) / (2 * h);
        EXPECT_NEAR(dev.value(47), dq, 1e-5 * dq);
        EXPECT_EQ(dev.value(48), -dev.value(47));
        EXPECT_EQ(dev.value(49), -1.0);
        EXPECT_NEAR(dev.rhs(17), 2e-12 - k.c * k.v, 1e-20);
    }
}

TEST_F(DeviceTest, StaticModeTracksTheChargeWithoutCurrent) {
    Instance& dev = start(Family::Transient, {{"TYPE_DYN", "0"}});
    set_solution({{2, 0.7}, {4, 1.0}, {16, -5.0}});
    evaluate(1e-9, 1e-9, 1e9);
    for (int entry : {41, 42, 45, 46}) EXPECT_EQ(dev.value(entry), 0.0) << entry;
    EXPECT_NEAR(dev.value(47), reverse_law(-5.0, 30e-12, 0.6, 0.5, 0.5), 1e-20);
    EXPECT_DOUBLE_EQ(dev.value(43), 10e-9);  // forward biased: Q = TAU I
    EXPECT_EQ(dev.value(44), -1.0);
}

TEST_F(DeviceTest, CapacitanceFloors) {
    // No capacitance at all: the charge row drives JunctionCharge to 0.
    Instance& dev = start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "0"}});
    set_solution({{16, -3.0}, {17, 5e-12}});
    evaluate(1e-9, 1e-9, 1e9);
    diode::InstanceState s = state();
    EXPECT_EQ(s.CJNCT, 0.0);
    EXPECT_EQ(s.cap_floor, 1);
    for (int entry : {45, 46, 47, 48}) EXPECT_EQ(dev.value(entry), 0.0) << entry;
    EXPECT_EQ(dev.rhs(17), 5e-12);
    EXPECT_EQ(dev.value(54), 0.0);  // the floor switches the damping resistor off
    // A deep reverse voltage whose law falls under 1 fF.
    start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "2f"}, {"DELTA_JNCT", "0.1"}});
    set_solution({{16, -1e4}});
    evaluate(1e-9, 1e-9, 1e9);
    s = state();
    EXPECT_EQ(s.CJNCT, 1e-15);
    EXPECT_EQ(s.cap_floor, 1);
}

TEST_F(DeviceTest, DiffusionChargeInTheDynamicMode) {
    Instance& dev = start(Family::Transient, {{"TYPE_DYN", "1"}, {"TAU", "10n"}});
    set_solution({{2, 0.8}, {4, 3.0}, {14, 2e-8}});
    evaluate(1e-9, 1e-9, 1e9);
    EXPECT_EQ(dev.value(41), 1e9);
    EXPECT_EQ(dev.value(42), -1e9);
    EXPECT_EQ(dev.flags(41) & UDM_FLAG_DERIVATIVE, UDM_FLAG_DERIVATIVE);
    diode::InstanceState s = state();
    EXPECT_EQ(s.QDIFF, 2e-8);
    EXPECT_EQ(s.Qcd0, 0.0);
    // CDIFF = TAU I / Ut, at the 20 degrees Init gave the junction.
    EXPECT_NEAR(s.CDIFF, 1e-8 * 3.0 / JunctionLaw::at(20.0).ut, 1e-15);
    // Reverse biased: the charge is driven to 0 at once.
    set_solution({{2, -0.5}, {4, -1.0}});
    evaluate(2e-9, 1e-9, 1e9);
    EXPECT_EQ(dev.value(43), 0.0);
    EXPECT_EQ(state().CDIFF, 0.0);
}

TEST_F(DeviceTest, OperatingPointChargeInDc) {
    start(Family::Dc, {{"TAU", "10n"}});
    for (int call = 0; call < 2; ++call) {
        set_solution({{2, 0.8}, {4, 4.0}});
        evaluate();
    }
    // The second call forms it from the current the first call left.
    EXPECT_DOUBLE_EQ(state().Qcd0, 4e-8);
}

TEST_F(DeviceTest, DampingResistanceOncePerInit) {
    // L = 1 nH with 30 pF at half of 1000 V: k about 0.52, RS_DAMP about 16 Ohm.
    start(Family::Transient, {{"TYPE_DYN", "1"}});
    evaluate(1e-9, 1e-9, 1e9);
    const double k = 0.5 + 0.5 / std::sqrt(1.0 + 500.0 / 0.6);
    const double expected = 2.0 * std::sqrt(1e-9 / (30e-12 * k));
    EXPECT_NEAR(k, 0.52, 0.01);
    EXPECT_NEAR(state().RS_DAMP, expected, 1e-9 * expected);
    EXPECT_NEAR(state().RS_DAMP, 16.0, 0.5);
    EXPECT_NEAR(device().value(54), -expected, 1e-9 * expected);
    EXPECT_NEAR(device().value(10), -1e-9 * 0.9999999999999999e9, 1e-9);

    const std::pair<const char*, const char*> cases[][2] = {
        {{"L", "0"}, {"VNOM", "1e3"}},       // no inductance: no resistance
        {{"VNOM", "0"}, {"DAMPING", "-2"}},  // k = 1 and the magnitude of DAMPING
    };
    const double expected_rs[] = {0.0, 2.0 * std::sqrt(1e-9 / 30e-12)};
    for (int c = 0; c < 2; ++c) {
        start(Family::Ac, {cases[c][0], cases[c][1]});
        evaluate(1e3);
        EXPECT_NEAR(state().RS_DAMP, expected_rs[c], 1e-9) << c;
    }
}

TEST_F(DeviceTest, DampingResistanceKeepsItsFirstValueUntilTheNextInit) {
    // L imported, so that it can change between Evaluates; RS_DAMP goes with
    // the square root of L.
    PluginHost& host = PluginHost::get();
    host.resolvable["LSTRAY"] = {5.0, 1.0};
    host.values[{5.0, 1.0}] = 1e-9;
    Instance& dev = start(Family::Transient, {{"TYPE_DYN", "1"}, {"L", "LSTRAY"}});
    const double k = 0.5 + 0.5 / std::sqrt(1.0 + 500.0 / 0.6);
    const double first = 2.0 * std::sqrt(1e-9 / (30e-12 * k));
    evaluate(1e-9, 1e-9, 1e9);
    EXPECT_NEAR(state().RS_DAMP, first, 1e-9 * first);

    // A new L, a new time point and a reverse-biased junction: the inductance
    // entry follows L, the damping resistance does not.
    host.values[{5.0, 1.0}] = 4e-9;
    set_solution({{1, 0.0}, {3, -300.0}, {16, -300.0}});
    evaluate(2e-9, 1e-9, 1e9);
    EXPECT_NEAR(dev.value(10), -4.0, 1e-12);
    EXPECT_NEAR(state().RS_DAMP, first, 1e-9 * first);
    EXPECT_NEAR(dev.value(54), -first, 1e-9 * first);

    // Init again (Setup and the first Evaluate fetch the new L): four times
    // L gives twice the resistance.
    ASSERT_EQ(dev.release(), 0);
    const std::string list = parameter_list({{"TYPE_DYN", "1"}, {"L", "LSTRAY"}});
    ASSERT_EQ(dev.init(list.c_str()), 0);
    ASSERT_EQ(dev.setup(), 0);
    EXPECT_EQ(state().RS_DAMP, 0.0);
    evaluate(1e-9, 1e-9, 1e9);
    EXPECT_NEAR(state().RS_DAMP, 2.0 * first, 2e-9 * first);
    EXPECT_NEAR(dev.value(54), -2.0 * first, 2e-9 * first);
}

TEST_F(DeviceTest, InductanceOnlyInTheDynamicTransient) {
    struct Case {
        Family family;
        const char* dyn;
        double inductance;  // entry 10 at L = 5 nH and an integration coefficient of 2e9
        int flags;          // of entry 10
    };
    const Case cases[] = {
        {Family::Transient, "1", -10.0, UDM_FLAG_DERIVATIVE},
        {Family::Transient, "0", 0.0, 0},
        {Family::Dc, "1", 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family == Family::Dc ? "Dc" : "Transient") + ", TYPE_DYN " + c.dyn);
        Instance& dev = start(c.family, {{"TYPE_DYN", c.dyn}, {"L", "5n"}});
        evaluate(1e-9, 1e-9, 2e9);
        if (c.inductance != 0.0) {
            EXPECT_NEAR(dev.value(10), c.inductance, 1e-12);
        } else {
            EXPECT_EQ(dev.value(10), 0.0);
        }
        EXPECT_EQ(dev.flags(10), c.flags);
        // Without the dynamic mode the damping resistor is off too.
        if (c.family == Family::Transient && c.inductance == 0.0) {
            EXPECT_EQ(dev.value(54), 0.0);
        }
    }
}

// Device voltage (InnerNode against CATHODE), terminal current and junction
// rise held over a run of new time points, each point evaluated twice.
struct Drive {
    double v, i, rise;
};

class FaultTest : public DeviceTest {
protected:
    int points_ = 0;
    void drive(const Drive& d, int points) {
        for (int k = 0; k < points; ++k) {
            const double t = ++points_ * 1e-6;
            for (int iteration = 0; iteration < 2; ++iteration) {
                set_solution({{3, d.v}, {5, d.i}, {7, d.rise}});
                evaluate(t, 1e-6, 1e6);
            }
        }
    }
    // The fault conductance between InnerNode and CATHODE.
    void expect_conductance(double g) {
        EXPECT_DOUBLE_EQ(device().value(28), g);
        EXPECT_DOUBLE_EQ(device().value(29), -g);
        EXPECT_DOUBLE_EQ(device().value(30), -g);
        EXPECT_DOUBLE_EQ(device().value(31), g);
    }
};

TEST_F(FaultTest, LatchesReplaceTheDeviceByRfaultForTheRestOfTheRun) {
    struct Case {
        const char* name;
        const char* limit;  // the parameter that is set
        const char* value;
        Drive over;
        bool latch_v, latch_i, latch_temp;
    };
    // The limits are 4 V, 0.5 A and 100 degrees C (the ambient is 23).
    const Case cases[] = {
        {"no fault", "VBREAK", "1e6", {5.0, 1.0, 10.0}, false, false, false},
        {"over-voltage", "VBREAK", "4", {-5.0, 1.0, 10.0}, true, false, false},
        {"voltage at the limit", "VBREAK", "4", {-4.0, 1.0, 10.0}, false, false, false},
        {"over-current", "IBREAK", "0.5", {5.0, -1.0, 10.0}, false, true, false},
        {"current at the limit", "IBREAK", "0.5", {5.0, -0.5, 10.0}, false, false, false},
        {"over-temperature", "TEMPBREAK", "100", {5.0, 1.0, 78.0}, false, false, true},
        {"temperature at the limit", "TEMPBREAK", "100", {5.0, 1.0, 77.0}, false, false, false},
    };
    const Drive under = {0.5, 0.1, 1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        points_ = 0;
        start(Family::Transient, {{c.limit, c.value}, {"RFAULT", "2m"}, {"TYPE_THERM", "1"}});
        const bool faulted = c.latch_v || c.latch_i || c.latch_temp;
        // Latches read the history, which fills from the sixth new time point;
        // afterwards the device goes back under every limit.
        for (const Drive& d : {c.over, under}) {
            drive(d, 8);
            const diode::InstanceState s = state();
            EXPECT_EQ(s.FAULT_V, c.latch_v ? 1 : 0);
            EXPECT_EQ(s.FAULT_I, c.latch_i ? 1 : 0);
            EXPECT_EQ(s.FAULT_TEMP, c.latch_temp ? 1 : 0);
            expect_conductance(faulted ? 500.0 : 1e-12);
        }
    }
}

TEST_F(DeviceTest, SmallSignalStampAroundTheOperatingPoint) {
    // An operating point with g = 0.04 S, 100 pF and 1 nF, RB = 1 Ohm.
    Instance& dev = start(Family::Ac, {{"RB", "1"}});
    diode::InstanceState s = state();
    s.op_conductance = 0.04;
    s.CJNCT = 100e-12;
    s.CDIFF = 1e-9;
    dev.set_state(s);
    const double f = 1e6, w = 6.283185308 * f, gj = 1.0 / (0.5 + 25.0);
    evaluate(f);
    const double expected[9][2] = {{2, w * 100e-12}, {0, -w * 100e-12}, {-2, 0},
                                   {0, -w * 100e-12}, {gj, w * 1.1e-9}, {-gj, -w * 1e-9},
                                   {-2, 0},           {-gj, -w * 1e-9}, {gj + 2, w * 1e-9}};
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(dev.value(k), expected[k][0], 1e-12) << k;
        EXPECT_NEAR(dev.value_imag(k), expected[k][1], 1e-12) << k;
    }
    evaluate(0.0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(dev.value_imag(k), 0.0) << k;
}

}  // namespace
}  // namespace test
