// Range validation at Evaluate: the message of every parameter, inclusive
// bounds, the late check of the two temperatures, once-only reporting per
// Init, the order of the checks, and values that are not numbers.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using namespace plugin_test;

// Drives instances through Evaluate with parameter lists or directly written state and compares
// the host's collected messages with the exact expected texts. A value out of range is reported
// but not corrected, and Evaluate still returns 0. What is reported depends on the call history: a
// parameter is reported once per Init, and the two temperatures are not examined until the
// previous time is above 0. The tests therefore call evaluate_at with rising call numbers from 0
// and clear the shared message list whenever a new count begins.
class RangesTest : public HostTest {};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The default list with some items replaced.
std::string list_with(const std::map<int, std::string>& items) {
    // The map key is the parameter's place in the list and also its subscript in State::slots, so
    // {23, "20"} replaces SF. A key is not checked against the list's length; it must name an
    // existing item.
    std::vector<std::string> list = default_items();
    for (const auto& [slot, text] : items) list[static_cast<std::size_t>(slot)] = text;
    return join(list);
}

// Evaluate at times 0, 1 ns, 2 ns, ...: the two temperatures are examined
// from the third call on, the first whose previous time is above 0.
int evaluate_at(Instance& instance, int call) { return instance.evaluate(1e-9 * call, 1e-9, 1e9); }

// Writes values into the block, which no host does: between Inits only the
// imported values change, and only those the check looks at again.  The
// mark of the last check is emptied with them, as Init empties it.
void write_values(Instance& instance, State s) {
    // The parameter s is a copy, so the caller's State keeps its old range_checked.
    s.range_checked = 0;
    instance.set_state(s);
}

// Severities in the order the messages arrived, so entry k belongs to entry k of message_texts.
std::vector<int> severities() {
    std::vector<int> result;
    for (const test::Message& m : test::PluginHost::get().messages) result.push_back(m.severity);
    return result;
}

// One case: the item text placed in the list, the number it must convert to, and the whole
// message. The texts are compared literally, including their number format: 250 is written "250.",
// 0.01 is "1.e-002" with three exponent digits, and 2000000 has no point at all.
struct OutOfRange {
    int slot;
    const char* item;
    // Compared exactly with the slot after the run, so the literal has to equal the converted item
    // text.
    double value;
    const char* message;
};

// One value outside the range of each parameter.
const OutOfRange kOutOfRange[] = {
    {0, "2", 2.0, "TYPE_D is 2. and therefor out of range -1. .. 1."},
    {1, "-1", -1.0, "TYPE_THERM is -1. and therefor out of range 0. .. 2."},
    {2, "3", 3.0, "TYPE_DYN is 3. and therefor out of range 0. .. 2."},
    {3, "250", 250.0, "TEMPAMB is 250. and therefor out of range -273.15 .. 200."},
    {4, "-300", -300.0, "TEMP0 is -300. and therefor out of range -273.15 .. 200."},
    {5, "5", 5.0, "VGAP is 5. and therefor out of range 0.1 .. 3."},
    {6, "0.01", 0.01, "VBREAK is 1.e-002 and therefor out of range 2.5e-002 .. 1.e+009"},
    {7, "2e9", 2e9, "IBREAK is 2.e+009 and therefor out of range 1.e-012 .. 1.e+009"},
    {8, "2e6", 2e6, "TEMPBREAK is 2000000 and therefor out of range 0. .. 1000000"},
    {9, "1e-7", 1e-7, "RFAULT is 1.e-007 and therefor out of range 1.e-006 .. 1.e+015"},
    {10, "200", 200.0, "M is 200. and therefor out of range 1.e-002 .. 100."},
    {11, "2", 2.0, "ISAT0 is 2. and therefor out of range 1.e-016 .. 1."},
    {12, "2000", 2000.0, "RB is 2000. and therefor out of range 1.e-009 .. 1000."},
    {13, "2", 2.0, "C0_JNCT is 2. and therefor out of range 0. .. 1."},
    {14, "20", 20.0, "VDIFF_JNCT is 20. and therefor out of range 1.e-002 .. 10."},
    {15, "3", 3.0, "ALPHA_JNCT is 3. and therefor out of range 0. .. 2."},
    {16, "2", 2.0, "DELTA_JNCT is 2. and therefor out of range 0. .. 1."},
    {17, "2", 2.0, "TAU is 2. and therefor out of range 0. .. 1."},
    {18, "2e9", 2e9, "DAMPING is 2.e+009 and therefor out of range 0. .. 1.e+009"},
    {19, "2", 2.0, "L is 2. and therefor out of range 0. .. 1."},
    {20, "0.05", 0.05, "VNOM is 5.e-002 and therefor out of range 0.1 .. 1.e+018"},
    {21, "1", 1.0, "BETA is 1. and therefor out of range 0. .. 0.999"},
    {22, "0.005", 0.005, "DELTA is 5.e-003 and therefor out of range 1.e-002 .. 0.999"},
    {23, "20", 20.0, "SF is 20. and therefor out of range 1.e-002 .. 10."},
    {24, "2000", 2000.0, "C_THERM_J is 2000. and therefor out of range 0. .. 1000."},
    {25, "0", 0.0, "R_THERM_I is 0. and therefor out of range 1.e-006 .. 1.e+015"},
    {26, "2000", 2000.0, "C_THERM_I is 2000. and therefor out of range 0. .. 1000."},
    {27, "2e15", 2e15, "R_THERM_C is 2.e+015 and therefor out of range 1.e-006 .. 1.e+015"},
    {28, "-1", -1.0, "C_THERM_AMB is -1. and therefor out of range 0. .. 1000."},
    {29, "200", 200.0, "ALPHA_CONV is 200. and therefor out of range 0. .. 100."},
    {30, "2e10", 2e10, "A_CONV is 2.e+010 and therefor out of range 1.e-006 .. 1.e+010"},
    {31, "1e-11", 1e-11, "SIGMA_RAD is 1.e-011 and therefor out of range 0. .. 5.7e-012"},
    {32, "0", 0.0, "A_RAD is 0. and therefor out of range 1.e-006 .. 1.e+010"},
    {33, "-1", -1.0, "G_COND_AMB is -1. and therefor out of range 0. .. 1.e+009"},
};

TEST_F(RangesTest, EachParameterOutOfRangeGivesItsMessageOnceAndKeepsItsValue) {
    for (const OutOfRange& c : kOutOfRange) {
        SCOPED_TRACE(c.message);
        // The host's messages outlive an instance, so without this the texts of earlier cases
        // would count in this one.
        host().messages.clear();
        Instance instance(Family::Transient);
        // The joined list is a temporary that lives until this statement ends; its pointer must
        // not be used later.
        prepare(instance, list_with({{c.slot, c.item}}).c_str());
        // Five calls, because TEMPAMB and TEMP0 are first examined at call 2. Calls 3 and 4 then
        // show that they too are not reported again.
        for (int call = 0; call < 5; ++call) ASSERT_EQ(evaluate_at(instance, call), 0);
        // Equality with a one-element list also proves that the other 33 values, left at their
        // defaults, are in range.
        EXPECT_EQ(host().message_texts(), std::vector<std::string>{c.message});
        EXPECT_EQ(severities(), std::vector<int>{3});
        // The value stays as given and is not clamped: TEMPAMB remains 250, not 200.
        EXPECT_EQ(instance.state<State>().slots[c.slot].value, c.value);
        EXPECT_EQ(instance.release(), 0);
    }
}

TEST_F(RangesTest, ValuesOnTheBoundsAreInRange) {
    // Each text must convert to the bound itself. "1u" for R_THERM_I, for example, has to give
    // 1e-6 and not a value slightly below it, which would be reported.
    const std::map<int, std::string> cases[] = {
        {},  // the schema's default texts
        {{21, "0.999"}, {31, "5.7e-12"}, {13, "0"}, {0, "-1"}, {25, "1u"}, {8, "1e6"}},
        {{3, "-273.15"}, {4, "200"}, {22, "0.01"}, {20, "1e18"}, {6, "0.025"}, {7, "1e-12"}, {33, "1e9"}},
        {{3, "200"}, {4, "-273.15"}, {10, "100"}, {11, "1e-16"}, {12, "1000"}, {2, "2"}, {1, "2"}},
    };
    for (const auto& items : cases) {
        const std::string list = list_with(items);
        SCOPED_TRACE(list);
        host().messages.clear();
        Instance instance(Family::Transient);
        prepare(instance, list.c_str());
        // Calls 2 and 3 are needed for the cases with -273.15 and 200, since the temperatures are
        // not looked at before.
        for (int call = 0; call < 4; ++call) ASSERT_EQ(evaluate_at(instance, call), 0);
        EXPECT_EQ(host().message_texts(), std::vector<std::string>{});
    }
}

TEST_F(RangesTest, InitPresetsOutOfRangeAreReportedAtTheFirstEvaluate) {
    Instance instance(Family::Transient);
    // Without a list the values preset by Init stay in the slots. The six reported here are 0
    // while their lower bound is above 0.
    prepare(instance, nullptr);
    ASSERT_EQ(evaluate_at(instance, 0), 0);
    const std::vector<std::string> expected = {
        "DELTA is 0. and therefor out of range 1.e-002 .. 0.999",
        "SF is 0. and therefor out of range 1.e-002 .. 10.",
        "R_THERM_I is 0. and therefor out of range 1.e-006 .. 1.e+015",
        "R_THERM_C is 0. and therefor out of range 1.e-006 .. 1.e+015",
        "A_CONV is 0. and therefor out of range 1.e-006 .. 1.e+010",
        "A_RAD is 0. and therefor out of range 1.e-006 .. 1.e+010",
    };
    EXPECT_EQ(host().message_texts(), expected);
    for (int call = 1; call < 5; ++call) ASSERT_EQ(evaluate_at(instance, call), 0);
    // The unchanged list shows two things: the six are not repeated, and the preset temperatures,
    // examined from call 2 on, are in range.
    EXPECT_EQ(host().message_texts(), expected);
    EXPECT_EQ(severities(), std::vector<int>(expected.size(), 3));
}

TEST_F(RangesTest, TemperaturesWaitUntilThePreviousTimeIsAboveZero) {
    // TYPE_D serves as the control: it is out of range too but is reported at the first call,
    // which shows that the check runs while TEMPAMB is still held back.
    const std::string list = list_with({{3, "250"}, {0, "2"}});
    const std::string type_d = "TYPE_D is 2. and therefor out of range -1. .. 1.";
    const std::string ambient = "TEMPAMB is 250. and therefor out of range -273.15 .. 200.";
    Instance instance(Family::Transient);
    prepare(instance, list.c_str());
    ASSERT_EQ(evaluate_at(instance, 0), 0);
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{type_d});
    ASSERT_EQ(evaluate_at(instance, 1), 0);  // previous time 0
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{type_d});
    // The previous time is now 1 ns, the first one above 0, so TEMPAMB is reported after TYPE_D.
    ASSERT_EQ(evaluate_at(instance, 2), 0);
    EXPECT_EQ(host().message_texts(), (std::vector<std::string>{type_d, ambient}));
    ASSERT_EQ(evaluate_at(instance, 3), 0);
    EXPECT_EQ(host().messages.size(), 2u);

    // A DC run that stays at time 0 never examines them.
    host().messages.clear();
    Instance dc(Family::Dc);
    prepare(dc, list.c_str());
    // However many calls are made, the previous time stays 0, so only TYPE_D is ever reported.
    for (int call = 0; call < 10; ++call) ASSERT_EQ(dc.evaluate(0.0), 0);
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{type_d});
}

TEST_F(RangesTest, OneMessagePerInitInEveryFamily) {
    const std::string list = list_with({{0, "2"}});
    const std::string message = "TYPE_D is 2. and therefor out of range -1. .. 1.";
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        host().messages.clear();
        Instance instance(family);
        prepare(instance, list.c_str());
        for (int call = 0; call < 20; ++call) ASSERT_EQ(evaluate_at(instance, call), 0);
        EXPECT_EQ(host().message_texts(), std::vector<std::string>{message});
        ASSERT_EQ(instance.release(), 0);

        // The same instance is initialised again with the same list. The messages are not cleared,
        // so the expected list holds one text from each Init.
        ASSERT_EQ(instance.init(list.c_str()), 0);
        ASSERT_EQ(instance.setup(), 0);
        for (int call = 0; call < 5; ++call) ASSERT_EQ(evaluate_at(instance, call), 0);
        EXPECT_EQ(host().message_texts(), (std::vector<std::string>{message, message}));
    }
}

TEST_F(RangesTest, MessagesOfOneCallFollowTheCheckOrder) {
    Instance instance(Family::Transient);
    prepare(instance, list_with({}).c_str());
    // Two calls with valid defaults come first, so that call 2 has a previous time of 1 ns and
    // examines the temperatures together with the rest.
    ASSERT_EQ(evaluate_at(instance, 0), 0);
    ASSERT_EQ(evaluate_at(instance, 1), 0);
    ASSERT_TRUE(host().messages.empty());
    // Seven values out of range at once, set in parameter order.
    State s = instance.state<State>();
    s.slots[2].value = 3.0;       // TYPE_DYN
    s.slots[3].value = 250.0;     // TEMPAMB
    s.slots[4].value = -300.0;    // TEMP0
    s.slots[9].value = 1e-7;      // RFAULT
    s.slots[10].value = 200.0;    // M
    s.slots[23].value = 20.0;     // SF
    s.slots[24].value = 2000.0;   // C_THERM_J
    // The defaults have already been checked by calls 0 and 1. The new values therefore go in
    // through write_values, which also zeroes the mark of that check.
    write_values(instance, s);
    ASSERT_EQ(evaluate_at(instance, 2), 0);
    // The order is not that of the slots: 2, 10, 23, then the temperatures 3 and 4, then 9 and 24.
    // Moving a parameter's check within the sequence changes this list.
    const std::vector<std::string> expected = {
        "TYPE_DYN is 3. and therefor out of range 0. .. 2.",
        "M is 200. and therefor out of range 1.e-002 .. 100.",
        "SF is 20. and therefor out of range 1.e-002 .. 10.",
        "TEMPAMB is 250. and therefor out of range -273.15 .. 200.",
        "TEMP0 is -300. and therefor out of range -273.15 .. 200.",
        "RFAULT is 1.e-007 and therefor out of range 1.e-006 .. 1.e+015",
        "C_THERM_J is 2000. and therefor out of range 0. .. 1000.",
    };
    EXPECT_EQ(host().message_texts(), expected);
}

TEST_F(RangesTest, ImportedValuesAreCheckedAsFetchedAtEachCall) {
    // An item text may name a quantity of another component. The host resolves the name to a pair
    // of numbers, and that pair is the key under which the current value is found in values.
    host().resolvable["R1.I"] = {1.0, 1.0};
    host().resolvable["R2.SF"] = {2.0, 2.0};
    host().values[{1.0, 1.0}] = 0.5;
    host().values[{2.0, 2.0}] = kNaN;
    Instance instance(Family::Transient);
    prepare(instance, list_with({{0, "R1.I"}, {23, "R2.SF"}}).c_str());
    // 0.5 is in range, and 2 at call 1 gives the only message. The return to 0 at call 2 does not
    // make a new one due, so 3 and -5 pass without a message.
    const double type_d[] = {0.5, 2.0, 0.0, 3.0, -5.0};
    for (int call = 0; call < 5; ++call) {
        // Changed before each call; the slot must then hold this value, so the import is fetched
        // at every Evaluate and not just once.
        host().values[{1.0, 1.0}] = type_d[call];
        ASSERT_EQ(evaluate_at(instance, call), 0);
        EXPECT_EQ(instance.state<State>().slots[0].value, type_d[call]);
        // The first value out of range is reported; later ones no more.
        EXPECT_EQ(host().messages.size(), call == 0 ? 0u : 1u) << call;
    }
    EXPECT_EQ(host().message_texts(),
              std::vector<std::string>{"TYPE_D is 2. and therefor out of range -1. .. 1."});
    // The imported NaN arrives in the slot unchanged and has caused no message.
    EXPECT_TRUE(std::isnan(instance.state<State>().slots[23].value));
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(RangesTest, NaNIsNeverReportedAndInfinityIsReportedAsInfinite) {
    Instance instance(Family::Transient);
    prepare(instance, list_with({}).c_str());
    ASSERT_EQ(evaluate_at(instance, 0), 0);
    ASSERT_EQ(evaluate_at(instance, 1), 0);
    State s = instance.state<State>();
    // Comparisons with NaN are false, so a check that asks whether a value is below the minimum or
    // above the maximum stays silent. Turned into "not within the bounds", it would report every
    // slot here.
    for (auto& slot : s.slots) slot.value = kNaN;
    write_values(instance, s);
    ASSERT_EQ(evaluate_at(instance, 2), 0);
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{});

    // The other slots are still NaN from the step above, so exactly the two infinite values can
    // give messages.
    s = instance.state<State>();
    s.slots[0].value = kInf;    // TYPE_D
    s.slots[8].value = -kInf;   // TEMPBREAK
    write_values(instance, s);
    ASSERT_EQ(evaluate_at(instance, 3), 0);
    ASSERT_EQ(host().messages.size(), 2u);
    // C libraries spell infinity differently, so only the text around the value is fixed. The
    // minus sign of TEMPBREAK belongs to the head.
    const struct {
        const char* head;
        const char* tail;
    } expected[] = {
        {"TYPE_D is ", " and therefor out of range -1. .. 1."},
        {"TEMPBREAK is -", " and therefor out of range 0. .. 1000000"},
    };
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string& text = host().messages[k].text;
        const std::string head = expected[k].head;
        const std::string tail = expected[k].tail;
        // Guarantees that something stands between head and tail. It also keeps the unsigned
        // subtraction below from wrapping to a huge length.
        ASSERT_GT(text.size(), head.size() + tail.size()) << text;
        EXPECT_EQ(text.substr(0, head.size()), head) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
        // Cuts out the middle: from "TYPE_D is inf and therefor ..." it leaves "inf", which is
        // then searched in lower case.
        std::string value = text.substr(head.size(), text.size() - head.size() - tail.size());
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_NE(value.find("inf"), std::string::npos) << text;
    }
}

}  // namespace
