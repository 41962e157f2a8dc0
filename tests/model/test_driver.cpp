// The evaluation driver: the pattern each family sets up, the slots and
// entries each family writes, mode decoding and the time bookkeeping.
#include <cmath>
#include <cstring>

#include "device_fixture.h"

namespace test {
namespace {

// Rows, columns, Setup constants and Setup flags of the Transient pattern,
// entry by entry; the Dc pattern is its first 32 entries.
struct Expected {
    int row, column;
    double constant;  // NAN: none
    int flags;
};
constexpr double kNone = NAN;
const Expected kPattern[60] = {
    {2, 4, kNone, 0},    {1, 4, kNone, 0},    {4, 2, kNone, 0x80}, {4, 1, kNone, 0x80}, {4, 4, kNone, 0x80},
    {4, 4, kNone, 0},    {0, 5, 1, 0},        {3, 5, -1, 0},       {5, 0, 1, 0},        {5, 3, -1, 0},
    {5, 5, kNone, 0},    {7, 7, kNone, 0},    {7, 8, kNone, 0},    {8, 7, kNone, 0},    {8, 8, kNone, 0},
    {8, 8, kNone, 0},    {8, 9, kNone, 0},    {9, 8, kNone, 0},    {9, 9, kNone, 0},    {9, 9, kNone, 0},
    {9, 10, kNone, 0},   {10, 9, kNone, 0x80}, {10, 10, kNone, 0x80}, {2, 6, 1, 0},     {3, 6, -1, 0},
    {6, 2, 1, 0},        {6, 3, -1, 0},       {6, 6, kNone, 0},    {3, 3, kNone, 0},    {3, 1, kNone, 0},
    {1, 3, kNone, 0},    {1, 1, kNone, 0},    {7, 11, kNone, 0},   {11, 7, kNone, 0},   {11, 11, kNone, 0},
    {8, 12, kNone, 0},   {12, 8, kNone, 0},   {12, 12, kNone, 0},  {9, 13, kNone, 0},   {13, 9, kNone, 0},
    {13, 13, kNone, 0},  {2, 14, kNone, 0},   {1, 14, kNone, 0},   {14, 4, kNone, 0},   {14, 14, kNone, 0},
    {16, 17, kNone, 0x01}, {1, 17, kNone, 0x01}, {17, 16, kNone, 0x80}, {17, 1, kNone, 0x80}, {17, 17, kNone, 0x80},
    {3, 18, 1, 0},       {16, 18, -1, 0},     {18, 3, 1, 0},       {18, 16, -1, 0},     {18, 18, 0, 0},
    {15, 15, kNone, 0},  {15, 19, kNone, 0},  {15, 6, kNone, 0},   {19, 15, kNone, 0},  {19, 19, kNone, 0},
};

constexpr double kSentinel = 777.0;

TEST_F(DeviceTest, SetupWritesThePatternOfEachFamily) {
    PluginHost::get().reset_records();
    for (Family family : {Family::Transient, Family::Dc}) {
        Instance dev(family);
        ASSERT_EQ(dev.init(parameter_list({}).c_str()), 0);
        dev.allocate_blocks();
        for (int k = 0; k < dev.entry_count(); ++k) dev.set_value(k, kSentinel);
        ASSERT_EQ(dev.setup(), 0);
        // Values Setup does not set stay as the host left them.
        for (int k = 0; k < dev.entry_count(); ++k) {
            SCOPED_TRACE(k);
            const Expected& e = kPattern[k];
            EXPECT_EQ(dev.row(k), e.row);
            EXPECT_EQ(dev.column(k), e.column);
            if (!std::isnan(e.constant)) EXPECT_EQ(dev.value(k), e.constant);
            else EXPECT_EQ(dev.value(k), kSentinel);
            EXPECT_EQ(dev.flags(k), e.flags);
        }
        EXPECT_EQ(dev.release(), 0);
    }
    Instance& ac = start(Family::Ac);
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(ac.row(k), k / 3);
        EXPECT_EQ(ac.column(k), k % 3);
        EXPECT_EQ(ac.flags(k), 0);
    }
}

TEST(DcFamily, WritesOnlyItsOwnSlotsAndEntries) {
    PluginHost::get().reset_records();
    // Blocks sized for the Transient set, then used by a Dc instance: what
    // lies past the Dc set must stay as the host left it.
    Instance dev(Family::Transient);
    const std::string list = parameter_list({{"TYPE_THERM", "1"}, {"TYPE_DYN", "1"}});
    ASSERT_EQ(dev.init(list.c_str()), 0);
    dev.allocate_blocks();
    dev.switch_family(Family::Dc);
    ASSERT_EQ(dev.init(list.c_str()), 0);
    ASSERT_EQ(dev.entry_count(), 32);
    for (int slot = 0; slot < 20; ++slot) dev.set_rhs(slot, kSentinel);
    for (int entry = 0; entry < 60; ++entry) dev.set_value(entry, kSentinel);
    ASSERT_EQ(dev.setup(), 0);
    for (int call = 0; call < 3; ++call) {
        dev.set_solution(4, 0.5);
        ASSERT_EQ(dev.evaluate(0.0), 0);
    }
    for (int slot = 0; slot < 20; ++slot) {
        if (slot < 11) EXPECT_NE(dev.rhs(slot), kSentinel) << slot;
        else EXPECT_EQ(dev.rhs(slot), kSentinel) << slot;
    }
    for (int entry = 0; entry < 60; ++entry) {
        if (entry < 32) EXPECT_NE(dev.value(entry), kSentinel) << entry;
        else EXPECT_EQ(dev.value(entry), kSentinel) << entry;
    }
    EXPECT_EQ(dev.release(), 0);
    EXPECT_TRUE(dev.all_unlocked()) << dev.lock_report();
}

TEST_F(DeviceTest, ModesFollowTheNearestWholeNumber) {
    struct Case {
        const char* dyn;
        const char* therm;
        int dynamic_on, recovery_mode, thermal_on, thermal_dynamic;
    };
    const Case cases[] = {
        {"0", "0", 0, 0, 0, 0},     {"0.5", "0.5", 0, 0, 0, 0}, {"0.51", "0.51", 1, 0, 1, 0},
        {"1.5", "1.5", 1, 0, 1, 0}, {"2", "2", 1, 1, 1, 1},     {"2.5", "1.6", 1, 1, 1, 1},
        {"3", "7", 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dyn) + " " + c.therm);
        start(Family::Transient, {{"TYPE_DYN", c.dyn}, {"TYPE_THERM", c.therm}});
        evaluate();
        const diode::InstanceState s = state();
        EXPECT_EQ(s.dynamic_on, c.dynamic_on);
        EXPECT_EQ(s.recovery_mode, c.recovery_mode);
        EXPECT_EQ(s.thermal_on, c.thermal_on);
        EXPECT_EQ(s.thermal_dynamic, c.thermal_dynamic);
    }
}

TEST_F(DeviceTest, TimeBookkeepingCountsNewTimePointsOnly) {
    start(Family::Transient);
    evaluate(0.0, 1e-6);
    EXPECT_EQ(state().new_time_point, 0);  // the first call at time 0 is no new point
    evaluate(1e-6, 1e-6);
    evaluate(1e-6, 1e-6);  // a Newton iteration at the same time
    diode::InstanceState s = state();
    EXPECT_EQ(s.step_count, 1);
    EXPECT_EQ(s.STEP_CLOCK, 1);
    EXPECT_EQ(s.new_time_point, 0);
    evaluate(3e-6, 2e-6);
    s = state();
    EXPECT_EQ(s.step_count, 2);
    EXPECT_EQ(s.STEP_CLOCK, 0);
    EXPECT_EQ(s.step_hist[0], 1e-6);  // the step that ended at the previous point
    EXPECT_EQ(s.DELTA_T, 2e-6);
    // A rejected step: the host goes back to 2e-6; the next completed step
    // then ends at that earlier time.
    evaluate(2e-6, 1e-6);
    EXPECT_EQ(state().new_time_point, 0);
    evaluate(2.5e-6, 0.5e-6);
    s = state();
    EXPECT_EQ(s.step_count, 3);
    EXPECT_DOUBLE_EQ(s.step_hist[0], 2e-6 - 1e-6);
    EXPECT_EQ(s.step_hist[1], 1e-6);
    EXPECT_EQ(s.prev_point_time, 2e-6);
    EXPECT_EQ(s.last_time, 2.5e-6);
    // Two more points: the three completed steps, newest first.
    evaluate(4e-6, 1.5e-6);
    evaluate(7e-6, 3e-6);
    s = state();
    EXPECT_DOUBLE_EQ(s.step_hist[0], 4e-6 - 2.5e-6);
    EXPECT_DOUBLE_EQ(s.step_hist[1], 2.5e-6 - 2e-6);
    EXPECT_DOUBLE_EQ(s.step_hist[2], 2e-6 - 1e-6);
}

TEST_F(DeviceTest, StepCountSaturatesWhileTheClockToggles) {
    start(Family::Transient);
    for (int k = 1; k <= 1003; ++k) evaluate(k * 1e-9, 1e-9);
    const diode::InstanceState s = state();
    EXPECT_EQ(s.step_count, 1000);
    EXPECT_EQ(s.STEP_CLOCK, 1);  // 1003 toggles
}

// register[j] after new time point k holds the value pushed at point k - j,
// or 0 when that point came before the sixth.
template <std::size_t N, typename Pushed>
void expect_register(const double (&reg)[N], int k, Pushed pushed, const char* name) {
    for (std::size_t j = 0; j < N; ++j) {
        const int point = k - static_cast<int>(j);
        EXPECT_EQ(reg[j], point >= 6 ? pushed(point) : 0.0) << name << "[" << j << "] after point " << k;
    }
}

TEST_F(DeviceTest, HistoryShiftsAtNewTimePointsFromTheSixthOn) {
    start(Family::Transient);
    Instance& dev = device();
    for (int k = 1; k <= 10; ++k) {
        const double t = k * 1e-6;
        // Each point's values; Newton repeats the point with another solution.
        for (int iteration = 0; iteration < 2; ++iteration) {
            dev.set_solution(3, k + 0.5 * iteration);
            dev.set_solution(5, 10.0 * k + iteration);
            dev.set_solution(2, 100.0 * k + iteration);
            dev.set_solution(4, 1000.0 * k + iteration);
            evaluate(t, 1e-6, 1e6);
        }
        const diode::InstanceState s = state();
        // V and PEL are this point's first call's; I and the junction values
        // are the previous point's last call's.
        expect_register(s.v_hist, k, [](int p) { return static_cast<double>(p); }, "v_hist");
        expect_register(s.i_hist, k, [](int p) { return 10.0 * (p - 1) + 1.0; }, "i_hist");
        expect_register(s.vj_hist, k, [](int p) { return 100.0 * (p - 1) + 1.0; }, "vj_hist");
        expect_register(s.ij_hist, k, [](int p) { return 1000.0 * (p - 1) + 1.0; }, "ij_hist");
        EXPECT_EQ(s.pel_prev, k >= 6 ? 10.0 * k * k : 0.0) << k;
    }
}

TEST_F(DeviceTest, AcEvaluationLeavesTheTimeAlone) {
    Instance& dev = start(Family::Ac, {{"RB", "1m"}});
    for (int slot = 0; slot < 3; ++slot) dev.set_rhs(slot, kSentinel);
    evaluate(1e3, 5.0, 3.0);
    const diode::InstanceState s = state();
    EXPECT_EQ(s.last_time, 0.0);
    EXPECT_EQ(s.DELTA_T, 0.0);
    EXPECT_EQ(s.step_count, 0);
    // Without an operating point: two conductances of 2000 S, no susceptance.
    EXPECT_DOUBLE_EQ(dev.value(0), 2000.0);
    EXPECT_DOUBLE_EQ(dev.value(8), 4000.0);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(dev.value_imag(k), 0.0) << k;
    for (int slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(dev.rhs(slot), 0.0) << slot;
        EXPECT_EQ(dev.rhs_imag(slot), 0.0) << slot;
    }
}

}  // namespace
}  // namespace test
