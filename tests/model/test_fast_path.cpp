// The shortcuts of one evaluation against the plain computation, through the
// exports: a device whose caches stay as the calls leave them (the last
// temperature scaling, the warm start of the crossover current, the last
// range check) against a twin whose caches are emptied before every call,
// so that it scales from scratch, starts the crossover Newton at 10 A and
// checks every range.  Both see the same random calls: every family and
// mode, ambient temperatures from -40 to 150 C, saturation currents with and
// without a positive crossover, and forward, small-current and blocking
// points, each repeated and nudged as a Newton iteration would.  The forward
// capacitance law, whose difference both compute in product form, is held
// against the law's three-point difference written out here, and the
// leakage, whose tanh both form from an exp, against the library's tanh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace {

using test::Family;
using test::Instance;
using State = diode::InstanceState;

constexpr int kCasesPerMode = 6;
constexpr int kCallsPerCase = 60;
constexpr int kOutputCount = 35;
constexpr double kTolerance = 1e-12;
// Entries formed from the capacitance law's central difference (h = 1e-9 V).
constexpr double kDifferenceTolerance = 1e-6;
constexpr double kDifferenceFloor = 1e-18;

// Network variables and entries the comparison looks at by name.
constexpr int kCathode = 1, kJunctionNode = 2, kInnerNode = 3, kJunctionCurrent = 4, kTerminalCurrent = 5,
              kSeriesCurrent = 6, kJunctionRise = 7, kInternalRise = 8, kCaseRise = 9, kCapacitanceNode = 16,
              kJunctionCharge = 17;
constexpr int kChargeLawNode = 47, kChargeLawCathode = 48;

// The parameter list of a case: the schema's defaults with the modes and
// the temperature and junction parameters drawn.
std::string case_list(std::mt19937_64& rng, int therm, int dyn, double isat0) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto text = [](double v) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return std::string(buffer);
    };
    return test::parameter_list({{"TYPE_D", u(rng) < 0.8 ? "1" : "-1"},
                                 {"TYPE_THERM", therm == 0 ? "0" : therm == 1 ? "1" : "2"},
                                 {"TYPE_DYN", dyn == 0 ? "0" : dyn == 1 ? "1" : "2"},
                                 {"TEMPAMB", "AMBIENT"},  // imported: the twin's host changes it
                                 {"TEMP0", text(-20.0 + 120.0 * u(rng)).c_str()},
                                 {"VGAP", text(0.6 + 0.9 * u(rng)).c_str()},
                                 {"M", text(0.8 + 1.7 * u(rng)).c_str()},
                                 {"ISAT0", text(isat0).c_str()},
                                 {"C0_JNCT", text(std::pow(10.0, -12.0 + 4.0 * u(rng))).c_str()},
                                 {"VDIFF_JNCT", text(0.3 + 0.9 * u(rng)).c_str()},
                                 {"ALPHA_JNCT", text(0.2 + 1.3 * u(rng)).c_str()},
                                 {"DELTA_JNCT", text(0.9 * u(rng)).c_str()},
                                 {"R_THERM_I", "0.1"},
                                 {"R_THERM_C", "0.5"}});
}

// The capacitance law as a three-point difference, as the model states it:
// c at v and d = (c(v + h) - c(v - h)) / 2h * v, with its floors.
struct Law {
    double c, d;
    bool floor;
};
Law written_law(const State& s, double v) {
    auto p = [&s](diode::Param id) { return diode::param(s, id); };
    const double c0 = p(diode::Param::C0_JNCT), vd = p(diode::Param::VDIFF_JNCT), a = p(diode::Param::ALPHA_JNCT),
                 f = p(diode::Param::DELTA_JNCT), h = 1e-9, floor = 1e-15;
    if (c0 < floor) return {0.0, 0.0, true};
    if (f >= 1.0) return {c0, 0.0, false};
    auto depletion = [&](double u) { return c0 * (f + (1.0 - f) / std::pow(1.0 - u / vd, a)); };
    auto forward = [&](double u) { return c0 * (2.0 - std::exp(-u / (vd / (1.0 - f) / a))); };
    const double at = v <= 0.0 ? depletion(v) : forward(v);
    const double up = v <= 0.0 ? depletion(v + h) : forward(v + h);
    const double down = v <= 0.0 ? depletion(v - h) : forward(v - h);
    if (at < floor || up < floor || (v <= 0.0 && down < floor)) return {floor, 0.0, true};
    return {at, (up - down) * 0.5 / h * v, false};
}

double relative(double a, double b) {
    if (a == b) return 0.0;
    return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

class FastPathTest : public test::DeviceTest {};

struct Largest {
    double plain = 0.0;       // entries, right-hand sides, results and outputs
    // Capacitance entries against the written law, forward and in reverse.
    double difference[2] = {0.0, 0.0};
    double leakage = 0.0;  // against the library's tanh
};

// One call: a solution drawn in `region` around the previous one.
struct Point {
    double x[20] = {};
};

Point draw_point(std::mt19937_64& rng, int region, double polarity) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Point p;
    double vj = 0.0, ij = 0.0;
    switch (region) {
        case 0:  // forward: conducting, up to a kiloampere
            vj = 0.3 + 1.4 * u(rng);
            ij = std::pow(10.0, -9.0 + 12.0 * u(rng));
            break;
        case 1:  // the small-current line and its surroundings
            vj = 0.1 * u(rng);
            ij = std::pow(10.0, -13.0 + 4.0 * u(rng));
            break;
        default:  // blocking, up to a kilovolt
            vj = -std::pow(10.0, -2.0 + 5.0 * u(rng));
            ij = -std::pow(10.0, -12.0 + 6.0 * u(rng));
            break;
    }
    p.x[kJunctionNode] = polarity * vj;
    p.x[kInnerNode] = polarity * (vj + 1e-3 * ij);
    p.x[kCapacitanceNode] = polarity * vj * (0.98 + 0.04 * u(rng));
    p.x[kJunctionCurrent] = ij;
    p.x[kTerminalCurrent] = polarity * ij;
    p.x[kSeriesCurrent] = polarity * ij;
    p.x[kJunctionRise] = 60.0 * u(rng);
    p.x[kInternalRise] = 0.6 * p.x[kJunctionRise];
    p.x[kCaseRise] = 0.3 * p.x[kJunctionRise];
    p.x[kJunctionCharge] = 1e-12 * u(rng);
    p.x[14] = 1e-9 * u(rng);
    return p;
}

void compare_calls(Instance& fast, Instance& plain, const char* where, Largest& largest) {
    SCOPED_TRACE(where);
    const bool ac = fast.family() == Family::Ac;
    for (int k = 0; k < fast.entry_count(); ++k) {
        const double a = fast.value(k), b = plain.value(k);
        const double r = relative(a, b);
        EXPECT_LE(r, kTolerance) << "entry " << k << ": " << a << " against " << b;
        largest.plain = std::max(largest.plain, r);
        EXPECT_EQ(fast.flags(k), plain.flags(k)) << "entry " << k;
        if (ac) {
            EXPECT_LE(relative(fast.value_imag(k), plain.value_imag(k)), kTolerance) << "entry " << k;
        }
    }
    for (int slot = 0; slot < fast.variable_count(); ++slot) {
        const double r = relative(fast.rhs(slot), plain.rhs(slot));
        EXPECT_LE(r, kTolerance) << "right-hand side " << slot;
        largest.plain = std::max(largest.plain, r);
        if (ac) {
            EXPECT_LE(relative(fast.rhs_imag(slot), plain.rhs_imag(slot)), kTolerance) << "slot " << slot;
        }
    }
    for (int index = 1; index <= kOutputCount; ++index) {
        double a[2] = {}, b[2] = {};
        ASSERT_EQ(fast.read_output(index, a), plain.read_output(index, b));
        const double r = relative(a[0], b[0]);
        EXPECT_LE(r, kTolerance) << "output " << index;
        largest.plain = std::max(largest.plain, r);
    }
}

// The forward and reverse capacitance entries against the written law; a
// call that ended asking for a smaller step wrote none.
void compare_with_written_law(Instance& device, const Point& p, const double* out, Largest& largest) {
    if (device.family() != Family::Transient || out[0] != 0.0) return;
    const State s = device.state<State>();
    const double v = (p.x[kCapacitanceNode] - p.x[kCathode]) * s.polarity;
    const Law law = written_law(s, v);
    EXPECT_EQ(s.CJNCT, law.c) << "v = " << v;
    EXPECT_EQ(s.cap_floor != 0, law.floor) << "v = " << v;
    EXPECT_EQ(device.rhs(kJunctionCharge), p.x[kJunctionCharge] - law.c * v) << "v = " << v;
    const bool dynamic = s.dynamic_on && !law.floor;
    const double slope = (dynamic ? law.c + law.d : law.c) * s.polarity;
    for (const auto& [entry, sign] : {std::pair{kChargeLawNode, 1.0}, std::pair{kChargeLawCathode, -1.0}}) {
        const double got = device.value(entry), want = sign * slope;
        const double r = relative(got, want);
        EXPECT_TRUE(r <= kDifferenceTolerance || std::fabs(got - want) <= kDifferenceFloor)
            << "entry " << entry << " at v = " << v << ": " << got << " against " << want;
        double& side = largest.difference[v <= 0.0 ? 1 : 0];
        if (std::fabs(got - want) > kDifferenceFloor) side = std::max(side, r);
    }
}

// The leakage against Is tanh(v) with the library's tanh, where no recovery
// source shares its right-hand side.
void compare_with_written_leakage(Instance& device, double& largest) {
    if (device.family() == Family::Ac) return;
    const State s = device.state<State>();
    if (s.source_on != 0) return;
    const double want = -s.polarity * s.scaled_saturation_current * std::tanh(s.junction_voltage);
    const double r = relative(device.rhs(kJunctionNode), want);
    EXPECT_LE(r, kTolerance) << "leakage at " << s.junction_voltage << " V";
    largest = std::max(largest, r);
}

// Empties the caches, so that the next call computes everything anew.
void empty_caches(Instance& device) {
    State s = device.state<State>();
    s.scaling_cached = 0;
    s.range_checked = 0;
    s.leakage_memo.held = 0;
    s.junction_law_memo.held = 0;
    s.capacitance_memo.held = 0;
    s.thermal_memo.held = 0;
    s.forward_memo.held = 0;
    device.set_state(s);
}

// The memos of the laws at the solution are keyed on every input: at the
// very same solution, a change of any one parameter a law reads (imported,
// so that the host changes it between calls) gives the plain results.
TEST_F(FastPathTest, RepeatedSolutionWithAChangedLawParameterGivesThePlainResults) {
    test::PluginHost& host = test::PluginHost::get();
    const struct {
        const char* name;
        double values[3];  // the value Setup fetches, then two changes
    } kLawParameters[] = {
        {"ISAT0", {1e-14, 3e-14, 1e-12}},  {"M", {1.35, 1.2, 1.6}},
        {"C0_JNCT", {30e-12, 1e-9, 2e-12}}, {"VDIFF_JNCT", {0.6, 0.9, 0.4}},
        {"ALPHA_JNCT", {0.5, 1.7, 0.3}},    {"DELTA_JNCT", {0.5, 0.1, 0.8}},
        {"TEMP0", {23.0, 80.0, -10.0}},     {"R_THERM_I", {1e-6, 0.5, 0.0}},
        {"R_THERM_C", {1.0, 3.0, 1e-13}},
    };
    Largest largest;
    for (const auto& p : kLawParameters) {
        for (const double vj : {0.75, -0.4, -30.0}) {
            const std::string where = std::string(p.name) + " at " + std::to_string(vj) + " V";
            SCOPED_TRACE(where);
            host.resolvable["LAWPARAM"] = {6.0, 1.0};
            host.values[{6.0, 1.0}] = p.values[0];
            const std::string list =
                test::parameter_list({{"TYPE_DYN", "1"}, {"TYPE_THERM", "2"}, {p.name, "LAWPARAM"}});
            Instance fast(Family::Transient), plain(Family::Transient);
            test::prepare(fast, list.c_str());
            test::prepare(plain, list.c_str());
            Point point;
            point.x[kJunctionNode] = point.x[kInnerNode] = point.x[kCapacitanceNode] = vj;
            point.x[kJunctionCurrent] = point.x[kTerminalCurrent] = point.x[kSeriesCurrent] = vj > 0.0 ? 10.0 : -1e-9;
            point.x[kJunctionRise] = 5.0;
            for (Instance* d : {&fast, &plain}) {
                for (int v = 0; v < d->variable_count(); ++v) d->set_solution(v, point.x[v]);
            }
            for (int call = 0; call < 6; ++call) {
                host.values[{6.0, 1.0}] = p.values[call / 2];
                empty_caches(plain);
                ASSERT_EQ(fast.evaluate(1e-6, 1e-7, 1e7), 0);
                ASSERT_EQ(plain.evaluate(1e-6, 1e-7, 1e7), 0);
                compare_calls(fast, plain, ("call " + std::to_string(call)).c_str(), largest);
            }
            ASSERT_EQ(fast.release(), 0);
            ASSERT_EQ(plain.release(), 0);
            if (HasFailure()) return;
        }
    }
    EXPECT_EQ(largest.plain, 0.0);
}

// The leakage's tanh on both sides of where it is formed from an exp, near 0
// where that form would cancel, and where tanh rounds to 1.
TEST_F(FastPathTest, LeakageFollowsTheLibrarysTanh) {
    const double voltages[] = {1e-12, 1e-9, 1e-6, 1e-3, 0.3, 0.4999999, 0.5, 0.5000001, 0.7, 5.0, 19.0, 30.0, 1e3};
    double largest = 0.0;
    for (Family family : {Family::Dc, Family::Transient}) {
        start(family);
        for (const double magnitude : voltages) {
            for (const double v : {magnitude, -magnitude}) {
                set_solution({{kJunctionNode, v}, {kInnerNode, v}, {kJunctionCurrent, v > 0.0 ? 1e-3 : -1e-9}});
                evaluate(0.0, 1e-7, 1e7);
                compare_with_written_leakage(device(), largest);
            }
        }
    }
    EXPECT_LE(largest, kTolerance);
}

TEST_F(FastPathTest, CachedAndWarmStartedResultsEqualThePlainOnes) {
    test::PluginHost& host = test::PluginHost::get();
    host.resolvable["AMBIENT"] = {4.0, 2.0};
    std::mt19937_64 rng(20261223);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Largest largest;
    int calls = 0, no_root_cases = 0;
    for (Family family : {Family::Transient, Family::Dc, Family::Ac}) {
        for (int therm = 0; therm <= 2; ++therm) {
            for (int dyn = 0; dyn <= 2; ++dyn) {
                for (int c = 0; c < kCasesPerMode; ++c) {
                    // A third of the cases without a positive crossover (ISAT0
                    // above Ut / 1e9), the rest spread over ten decades below.
                    const bool no_root = c % 3 == 2;
                    const double isat0 = no_root ? std::pow(10.0, -9.5 + 3.0 * u(rng))
                                                 : std::pow(10.0, -16.0 + 5.5 * u(rng));
                    no_root_cases += no_root;
                    double ambient = -40.0 + 190.0 * u(rng);
                    host.values[{4.0, 2.0}] = ambient;
                    const std::string list = case_list(rng, therm, dyn, isat0);
                    const std::string where = std::string(family == Family::Ac ? "Ac" : family == Family::Dc ? "Dc" : "Transient") +
                                              " therm " + std::to_string(therm) + " dyn " + std::to_string(dyn) +
                                              " case " + std::to_string(c) + ": " + list;
                    SCOPED_TRACE(where);
                    Instance fast(family), plain(family);
                    test::prepare(fast, list.c_str());
                    test::prepare(plain, list.c_str());
                    double t = 0.0;
                    Point p = draw_point(rng, c % 3, 1.0);
                    for (int call = 0; call < kCallsPerCase; ++call) {
                        const double r = u(rng);
                        if (r < 0.3) {
                            p = draw_point(rng, static_cast<int>(3.0 * u(rng)), u(rng) < 0.8 ? 1.0 : -1.0);
                        } else if (r < 0.7) {
                            // A Newton iteration: the same point a little moved.
                            for (double& x : p.x) x *= 1.0 + 1e-6 * (u(rng) - 0.5);
                        }  // else the very same point again
                        if (u(rng) < 0.3) t += 1e-7 * (0.5 + u(rng));  // a new time point
                        // Now and then the imported ambient changes, at times
                        // to a value out of its range.
                        if (u(rng) < 0.05) ambient = u(rng) < 0.2 ? 250.0 : -40.0 + 190.0 * u(rng);
                        host.values[{4.0, 2.0}] = ambient;
                        for (Instance* d : {&fast, &plain}) {
                            if (family != Family::Ac) {
                                for (int v = 0; v < d->variable_count(); ++v) d->set_solution(v, p.x[v]);
                            }
                        }
                        empty_caches(plain);
                        const std::size_t messages_before = host.messages.size();
                        double fast_out[2] = {}, plain_out[2] = {};
                        const double time = family == Family::Ac ? 1e3 * (1.0 + call) : t;
                        ASSERT_EQ(fast.evaluate(time, 1e-7, 1e7, 1e-15, fast_out), 0);
                        const std::vector<test::Message> fast_messages(host.messages.begin() + messages_before,
                                                                       host.messages.end());
                        ASSERT_EQ(plain.evaluate(time, 1e-7, 1e7, 1e-15, plain_out), 0);
                        const std::vector<test::Message> plain_messages(
                            host.messages.begin() + messages_before + fast_messages.size(), host.messages.end());
                        ASSERT_EQ(fast_messages.size(), plain_messages.size()) << "call " << call;
                        for (std::size_t m = 0; m < fast_messages.size(); ++m) {
                            EXPECT_EQ(fast_messages[m].text, plain_messages[m].text);
                        }
                        EXPECT_EQ(relative(fast_out[0], plain_out[0]), 0.0);
                        compare_calls(fast, plain, ("call " + std::to_string(call)).c_str(), largest);
                        compare_with_written_law(fast, p, fast_out, largest);
                        compare_with_written_leakage(fast, largest.leakage);
                        ++calls;
                        if (HasFailure()) return;
                    }
                    ASSERT_EQ(fast.release(), 0);
                    ASSERT_EQ(plain.release(), 0);
                }
            }
        }
    }
    std::printf("%d calls, %d of 162 cases without a positive crossover; largest relative difference %.3g, "
                "of the capacitance entries against the written law %.3g forward, %.3g in reverse, of the "
                "leakage against the library's tanh %.3g\n",
                calls, no_root_cases, largest.plain, largest.difference[0], largest.difference[1], largest.leakage);
}

}  // namespace
