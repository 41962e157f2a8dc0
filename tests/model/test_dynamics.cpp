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
        double v;  // junction voltage in the device's orientation
        double c;
        const char* type_d;
    };
    const Case cases[] = {{-100.0, reverse_law(-100.0, c0, vd, a, f), "1"},
                          {0.0, c0, "1"},
                          {0.4, forward_law(0.4, c0, vd, a, f), "1"},
                          // Reversed: CapacitanceNode above CATHODE is reverse bias.
                          {-100.0, reverse_law(-100.0, c0, vd, a, f), "-1"},
                          {0.4, forward_law(0.4, c0, vd, a, f), "-1"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.v) + " V, TYPE_D " + k.type_d);
        const double polarity = std::stod(k.type_d);
        Instance& dev = start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "30p"}, {"TYPE_D", k.type_d}});
        set_solution({{1, 1.0}, {16, 1.0 + polarity * k.v}, {17, 2e-12}});
        evaluate(1e-9, 1e-9, p);
        const diode::InstanceState s = state();
        EXPECT_NEAR(s.CJNCT, k.c, 1e-9 * k.c);
        EXPECT_EQ(s.cap_floor, 0);
        EXPECT_EQ(dev.value(45), polarity * p);
        EXPECT_EQ(dev.value(46), -polarity * p);
        // C + D is dq/dv: check against a difference of q = C(v) v.
        const double h = 1e-4;
        auto q = [&](double v) { return (v <= 0 ? reverse_law(v, c0, vd, a, f) : forward_law(v, c0, vd, a, f)) * v; };
        const double dq = k.v == 0.0 ? c0 : (q(k.v + h) - q(k.v - h)) / (2 * h);
        EXPECT_NEAR(dev.value(47), polarity * dq, 1e-5 * dq);
        EXPECT_EQ(dev.value(48), -dev.value(47));
        EXPECT_EQ(dev.value(49), -1.0);
        EXPECT_NEAR(dev.rhs(17), 2e-12 - k.c * k.v, 1e-20);
        // The damping branch between InnerNode and CapacitanceNode turns with the polarity.
        const double incidence[] = {polarity, -polarity, polarity, -polarity};
        for (int e = 0; e < 4; ++e) EXPECT_EQ(dev.value(50 + e), incidence[e]) << 50 + e;
    }
}

TEST_F(DeviceTest, DcCapacitanceFollowsTheInnerNode) {
    // Dc has no CapacitanceNode: the capacitor's voltage is that of InnerNode.
    start(Family::Dc);
    set_solution({{1, 1.0}, {3, -4.0}});
    evaluate();
    EXPECT_NEAR(state().CJNCT, reverse_law(-5.0, 30e-12, 0.6, 0.5, 0.5), 1e-21);
}

TEST_F(DeviceTest, StaticModeTracksTheChargeWithoutCurrent) {
    Instance& dev = start(Family::Transient, {{"TYPE_DYN", "0"}});
    set_solution({{2, 0.7}, {4, 1.0}, {16, -5.0}});
    evaluate(1e-9, 1e-9, 1e9);
    for (int entry : {41, 42, 45, 46}) {
        EXPECT_EQ(dev.value(entry), 0.0) << entry;
        EXPECT_FALSE(std::signbit(dev.value(entry))) << entry;  // +0, not -0
    }
    for (int entry : {41, 42}) EXPECT_EQ(dev.flags(entry), 0) << entry;
    EXPECT_NEAR(dev.value(47), reverse_law(-5.0, 30e-12, 0.6, 0.5, 0.5), 1e-20);
    EXPECT_DOUBLE_EQ(dev.value(43), 10e-9);  // forward biased: Q = TAU I
    EXPECT_EQ(dev.value(44), -1.0);
}

TEST_F(DeviceTest, CapacitanceFloors) {
    struct Case {
        const char* name;
        Overrides overrides;
        double v;
        double cjnct;
        bool floor;
    };
    const Case cases[] = {
        // No capacitance at all: the charge row drives JunctionCharge to 0.
        {"no capacitance", {{"C0_JNCT", "0"}}, -3.0, 0.0, true},
        {"a deep reverse voltage whose law falls under 1 fF",
         {{"C0_JNCT", "2f"}, {"DELTA_JNCT", "0.1"}},
         -1e4,
         1e-15,
         true},
        {"a forward law that falls under 1 fF", {{"ALPHA_JNCT", "-1"}}, 2.0, 1e-15, true},
        // (written out: "1f" scales by 1000 five times and lands below 1e-15)
        {"C0 of exactly 1 fF", {{"C0_JNCT", "1e-15"}, {"DELTA_JNCT", "1"}}, -3.0, 1e-15, false},
        // A constant fraction of 1 or more: C0 at every voltage.
        {"constant fraction 1.5, reverse", {{"DELTA_JNCT", "1.5"}}, -3.0, 30e-12, false},
        {"constant fraction 1.5, forward", {{"DELTA_JNCT", "1.5"}}, 0.3, 30e-12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Overrides overrides = c.overrides;
        overrides.push_back({"TYPE_DYN", "1"});
        Instance& dev = start(Family::Transient, overrides);
        set_solution({{16, c.v}, {17, 5e-12}});
        evaluate(1e-9, 1e-9, 1e9);
        const diode::InstanceState s = state();
        EXPECT_EQ(s.CJNCT, c.cjnct);
        EXPECT_EQ(s.cap_floor, c.floor ? 1 : 0);
        // A floor takes the charge's time derivative away.
        EXPECT_EQ(dev.value(45), c.floor ? 0.0 : 1e9);
        EXPECT_EQ(dev.value(46), c.floor ? 0.0 : -1e9);
        // Floor or constant law: dq/dv is C itself.
        EXPECT_EQ(dev.value(47), c.cjnct);
        EXPECT_EQ(dev.value(48), -c.cjnct);
        EXPECT_DOUBLE_EQ(dev.rhs(17), 5e-12 - c.cjnct * c.v);
        // The floor switches the damping resistor off, whatever RS_DAMP is.
        if (c.floor) {
            EXPECT_EQ(dev.value(54), 0.0);
        }
    }
}

TEST_F(DeviceTest, NoCapacitanceGivesNoDampingResistance) {
    start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "0"}});
    evaluate(1e-9, 1e-9, 1e9);
    EXPECT_EQ(state().RS_DAMP, 0.0);
    // A floored law with a capacitance at -VNOM/2 keeps its resistance.
    start(Family::Transient, {{"TYPE_DYN", "1"}, {"C0_JNCT", "2f"}, {"DELTA_JNCT", "0.1"}});
    set_solution({{16, -1e4}});
    evaluate(1e-9, 1e-9, 1e9);
    EXPECT_GT(state().RS_DAMP, 0.0);
    EXPECT_EQ(device().value(54), 0.0);
}

TEST_F(DeviceTest, DiffusionChargeInTheDynamicMode) {
    const double ut20 = JunctionLaw::at(20.0).ut;  // Init gave the junction 20 degrees
    struct Case {
        const char* name;
        Overrides overrides;
        double vj;  // JunctionNode against CATHODE
        double ij;
        double pair;  // entry 41; entry 42 is its negative
        int flags;    // of entries 41 and 42
        double law;   // entry 43
        double cdiff;
    };
    const Case cases[] = {
        {"forward", {}, 0.8, 3.0, 1e9, UDM_FLAG_DERIVATIVE, 1e-8, 1e-8 * 3.0 / ut20},
        // Reverse biased: the charge is driven to 0 at once.
        {"reverse", {}, -0.5, -1.0, 1e9, UDM_FLAG_DERIVATIVE, 0.0, 0.0},
        {"no junction voltage", {}, 0.0, 0.0, 1e9, UDM_FLAG_DERIVATIVE, 0.0, 0.0},
        {"reversed polarity, forward", {{"TYPE_D", "-1"}}, -0.8, 3.0, -1e9, UDM_FLAG_DERIVATIVE, 1e-8,
         1e-8 * 3.0 / ut20},
        // Without a lifetime the charge has no time derivative.
        {"no lifetime", {{"TAU", "0"}}, 0.8, 3.0, 0.0, 0, 0.0, 0.0},
        {"lifetime at 1e-12 s", {{"TAU", "1e-12"}}, 0.8, 3.0, 0.0, 0, 1e-12, 1e-12 * 3.0 / ut20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's values come last: the last value given for a name counts.
        Overrides overrides = {{"TYPE_DYN", "1"}, {"TAU", "10n"}};
        overrides.insert(overrides.end(), c.overrides.begin(), c.overrides.end());
        Instance& dev = start(Family::Transient, overrides);
        set_solution({{2, c.vj}, {4, c.ij}, {14, 2e-8}});
        evaluate(1e-9, 1e-9, 1e9);
        EXPECT_EQ(dev.value(41), c.pair);
        EXPECT_EQ(dev.value(42), -c.pair);
        EXPECT_FALSE(std::signbit(dev.value(c.pair > 0.0 ? 41 : 42)));
        EXPECT_EQ(dev.flags(41), c.flags);
        EXPECT_EQ(dev.flags(42), c.flags);
        EXPECT_DOUBLE_EQ(dev.value(43), c.law);
        EXPECT_EQ(dev.value(44), -1.0);
        diode::InstanceState s = state();
        EXPECT_EQ(s.QDIFF, 2e-8);
        EXPECT_EQ(s.Qcd0, 0.0);
        // CDIFF = TAU I / Ut.
        EXPECT_NEAR(s.CDIFF, c.cdiff, 1e-15);
        // The operating-point charge stays 0 in Transient, also once a
        // junction current is left from the previous call.
        evaluate(2e-9, 1e-9, 1e9);
        EXPECT_EQ(state().Qcd0, 0.0);
    }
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

    struct Case {
        const char* name;
        Overrides overrides;
        double rs_damp;
    };
    const Case cases[] = {
        {"no inductance: no resistance", {{"L", "0"}, {"VNOM", "1e3"}}, 0.0},
        {"k = 1 and the magnitude of DAMPING", {{"VNOM", "0"}, {"DAMPING", "-2"}}, 2.0 * std::sqrt(1e-9 / 30e-12)},
        // A negative VNOM puts the junction at +1 V, on the forward law.
        {"forward law at -VNOM/2", {{"VNOM", "-2"}},
         2.0 * std::sqrt(1e-9 / (30e-12 * (2.0 - std::exp(-1.0 / (0.6 / 0.5 / 0.5)))))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(Family::Ac, c.overrides);
        evaluate(1e3);
        EXPECT_NEAR(state().RS_DAMP, c.rs_damp, 1e-9);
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
        const char* l;
        double inductance;  // entry 10 at an integration coefficient of 2e9
        int flags;          // of entry 10
    };
    const Case cases[] = {
        {Family::Transient, "1", "5n", -10.0, UDM_FLAG_DERIVATIVE},
        {Family::Transient, "0", "5n", 0.0, 0},
        {Family::Dc, "1", "5n", 0.0, 0},
        // At or below 1e-12 H the inductance counts as absent.
        {Family::Transient, "1", "1e-12", 0.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family == Family::Dc ? "Dc" : "Transient") + ", TYPE_DYN " + c.dyn + ", L " + c.l);
        Instance& dev = start(c.family, {{"TYPE_DYN", c.dyn}, {"L", c.l}});
        evaluate(1e-9, 1e-9, 2e9);
        if (c.inductance != 0.0) {
            EXPECT_NEAR(dev.value(10), c.inductance, 1e-12);
        } else {
            EXPECT_EQ(dev.value(10), 0.0);
        }
        EXPECT_EQ(dev.flags(10), c.flags);
        // Without the dynamic mode the damping resistor is off too.
        if (c.family == Family::Transient && c.dyn[0] == '0') {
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
        const char* rfault;
        Drive over;
        bool latch_v, latch_i, latch_temp;
        int latched_at;  // the new time point whose call sets the latch; 0: none
        double g;        // the fault conductance once latched
    };
    // The limits are 4 V, 0.5 A and 100 degrees C (the ambient is 23).  The
    // history fills from the sixth new time point on; the current test takes
    // the mean of the last two currents, which exceeds 0.5 A one point later.
    const Case cases[] = {
        {"no fault", "VBREAK", "1e6", "2m", {5.0, 1.0, 10.0}, false, false, false, 0, 1e-12},
        {"over-voltage", "VBREAK", "4", "2m", {-5.0, 1.0, 10.0}, true, false, false, 6, 500.0},
        {"voltage at the limit", "VBREAK", "4", "2m", {-4.0, 1.0, 10.0}, false, false, false, 0, 1e-12},
        {"over-current", "IBREAK", "0.5", "2m", {5.0, -1.0, 10.0}, false, true, false, 7, 500.0},
        {"current at the limit", "IBREAK", "0.5", "2m", {5.0, -0.5, 10.0}, false, false, false, 0, 1e-12},
        {"over-temperature", "TEMPBREAK", "100", "2m", {5.0, 1.0, 78.0}, false, false, true, 6, 500.0},
        {"temperature at the limit", "TEMPBREAK", "100", "2m", {5.0, 1.0, 77.0}, false, false, false, 0, 1e-12},
        // No resistance to stamp: the faulted device opens instead.
        {"over-voltage with RFAULT 0", "VBREAK", "4", "0", {-5.0, 1.0, 10.0}, true, false, false, 6, 0.0},
    };
    const Drive under = {0.5, 0.1, 1.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        points_ = 0;
        start(Family::Transient, {{c.limit, c.value}, {"RFAULT", c.rfault}, {"TYPE_THERM", "1"}});
        int latched_at = 0;
        for (int point = 1; point <= 8; ++point) {
            drive(c.over, 1);
            const diode::InstanceState s = state();
            if (latched_at == 0 && (s.FAULT_V || s.FAULT_I || s.FAULT_TEMP)) latched_at = point;
        }
        EXPECT_EQ(latched_at, c.latched_at);
        // Once latched, the device goes back under every limit.
        for (int phase = 0; phase < 2; ++phase) {
            if (phase == 1) drive(under, 8);
            const diode::InstanceState s = state();
            EXPECT_EQ(s.FAULT_V, c.latch_v ? 1 : 0) << phase;
            EXPECT_EQ(s.FAULT_I, c.latch_i ? 1 : 0) << phase;
            EXPECT_EQ(s.FAULT_TEMP, c.latch_temp ? 1 : 0) << phase;
            expect_conductance(c.g);
        }
    }
}

TEST_F(DeviceTest, WithoutAnActiveRecoveryBothRecoveryChargesAreHeldAtZero) {
    for (const char* dyn : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("TYPE_DYN ") + dyn);
        Instance& dev = start(Family::Transient, {{"TYPE_DYN", dyn}});
        set_solution({{2, 0.8}, {4, 3.0}, {15, 1e-9}, {19, 2e-9}});
        evaluate(1e-9, 1e-9, 1e9);
        const double expected[] = {-1.0, 0.0, 0.0, 0.0, -1.0};  // entries 55 to 59
        for (int k = 0; k < 5; ++k) EXPECT_EQ(dev.value(55 + k), expected[k]) << 55 + k;
        EXPECT_EQ(state().QRREC, 0.0);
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
