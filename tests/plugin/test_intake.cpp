// Parameter intake: the starting state Init writes, the list it takes, the
// values imported by name at Setup and Evaluate, the messages it sends, and
// Release.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugin_fixture.h"

namespace {

using namespace plugin_test;

// Runs plugin instances against a recording host and checks what each call leaves in the state
// block and in the host's records. Init turns a comma-separated list into numeric slots or stored
// names. Setup resolves each stored name to a pair of identifiers and fetches its value, Evaluate
// fetches again by the same pair, and Release drops the names. Expected states are built from a
// copy taken before Init, because some fields must survive it. The host's counters, messages and
// value tables outlive a single instance, so tests that loop over cases either reset them or
// expect no entries at all.
class IntakeTest : public HostTest {};

constexpr double kPresets[diode::kParameterCount] = {
    1.0, 0.0, 0.0, 20.0, 20.0, 1.1, 2000.0, 1000.0, 150.0, 0.01, 1.35, 1e-14, 1.0, 1e-10, 0.6, 0.5, 0.1,
    1e-7, 2.0, 1e-9, 1000.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The starting state Init must make of a block that held `before`.
State starting_state(const State& before) {
    State s;
    // Clears padding as well as fields, since difference() compares every byte of the block. The
    // cast tells the compiler that the raw write over a class object is intended.
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    // The DD fields are the first of two groups that Init must carry over; the identifiers in the
    // slot loop are the other.
    s.DD0 = before.DD0;
    s.DD1 = before.DD1;
    s.DD2 = before.DD2;
    s.DD3 = before.DD3;
    s.DD4 = before.DD4;
    s.TEMP_JNCT = s.TEMP_INTR = s.TEMP_C = 20.0;
    s.scaling_temperature = 20.0;
    // Empty caches: no scaling and no range check since Init, no item taken
    // as a name.
    s.scaling_cached = 0;
    s.range_checked = 0;
    s.import_candidates = 0;
    for (int k = 0; k < diode::kParameterCount; ++k) {
        s.slots[k].numeric = 1;
        s.slots[k].value = kPresets[k];
        // Init keeps the old identifiers even though it resets the slot's value. A Setup whose
        // resolve fails then fetches by them, which
        // FailedResolveIsReportedAndTheOldIdentifiersAreFetched relies on.
        s.slots[k].import_ids[0] = before.slots[k].import_ids[0];
        s.slots[k].import_ids[1] = before.slots[k].import_ids[1];
    }
    return s;
}

// Empty when both are equal, else the offset of the first differing byte.
std::string difference(const State& actual, const State& expected) {
    // Comparing bytes is stricter than comparing fields: 0.0 and -0.0 count as different, while
    // two NaNs with the same bits count as equal. A reported offset can be matched to a field with
    // offsetof.
    const auto* a = reinterpret_cast<const unsigned char*>(&actual);
    const auto* e = reinterpret_cast<const unsigned char*>(&expected);
    for (std::size_t k = 0; k < sizeof(State); ++k) {
        if (a[k] != e[k]) return "first difference at byte " + std::to_string(k);
    }
    return "";
}

std::string text_of(const State& s, int slot) {
    // Building a std::string from a null pointer is undefined, so a slot without a name gets a
    // readable substitute that shows up in a failed comparison.
    return s.param_text[slot] != nullptr ? std::string(s.param_text[slot]) : std::string("(null)");
}

// Compared character for character, so the two blanks after the colon belong to the expected text.
std::string corrupt_message(const std::string& instance) { return instance + ":  Parameterliste des UDC corrupt!"; }

std::string import_message(const std::string& name, const std::string& instance) {
    return "Cannot import value <" + name + "> of model <" + instance + "> !";
}

TEST_F(IntakeTest, NullListGivesTheSameStartingStateInEveryFamily) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        // Something in every field: Init must clear all but DD and the identifiers.
        fill_block(instance.state_handle(), 0x5B);
        // Taken after the fill and before Init, because the surviving DD fields and identifiers
        // are expected to hold the fill pattern.
        const State before = instance.state<State>();
        ASSERT_EQ(instance.init(nullptr), 0);
        const State after = instance.state<State>();
        EXPECT_EQ(difference(after, starting_state(before)), "");
        // The byte comparison already covers these fields; checking them by name as well makes a
        // failure point to a slot instead of an offset.
        for (int k = 0; k < diode::kParameterCount; ++k) {
            EXPECT_EQ(after.slots[k].numeric, 1) << k;
            EXPECT_EQ(after.slots[k].value, kPresets[k]) << k;
        }
        EXPECT_EQ(after.TEMP_JNCT, 20.0);
        // Comparing with == works here because bytes of 0x5B form a finite number. A fill of 0xFF
        // would give NaN, which never equals itself.
        EXPECT_EQ(after.DD3, before.DD3);
        EXPECT_EQ(after.slots[7].import_ids[1], before.slots[7].import_ids[1]);
    }
    EXPECT_TRUE(host().messages.empty());
}

TEST_F(IntakeTest, InitWritesTheFamilyCountsAndNothingElseOfTheDescriptor) {
    struct Counts {
        Family family;
        int internal;
        int entries;
    };
    for (const Counts& c : {Counts{Family::Transient, 18, 60}, Counts{Family::Dc, 9, 32}, Counts{Family::Ac, 1, 9}}) {
        // The cast gives both elements of the braced list the same type, without which the loop's
        // list type could not be deduced.
        for (const char* list : {static_cast<const char*>(nullptr), "1,0,0"}) {
            SCOPED_TRACE(std::string(family_name(c.family)) + (list != nullptr ? " with a list" : " without a list"));
            Instance instance(c.family);
            fill_block(instance.descriptor_handle(), 0xC3);
            // The expected descriptor starts as a copy of the filled one, so a write by Init
            // outside the patched fields shows up as a difference.
            auto expected = block_bytes(instance.descriptor_handle());
            ASSERT_EQ(instance.init(list), 0);
            // Three adjacent 16-bit fields starting at the internal count: for Transient they
            // become 18, 60 and 0. The third must be written as zero, since the fill left 0xC3C3
            // there.
            const std::uint16_t fields[3] = {static_cast<std::uint16_t>(c.internal),
                                             static_cast<std::uint16_t>(c.entries), 0};
            std::memcpy(expected.data() + UDM_DESC_INTERNAL_COUNT, fields, sizeof fields);
            EXPECT_EQ(block_bytes(instance.descriptor_handle()), expected);
            EXPECT_EQ(instance.internal_count(), c.internal);
            EXPECT_EQ(instance.entry_count(), c.entries);
        }
    }
}

// A slot found in neither map must keep its preset and have no name. Keys are slot numbers counted
// from 0.
struct ListCase {
    const char* list;
    const char* list_after;                     // what Init leaves of the host's text
    std::map<int, double> values;               // slots set to a number
    std::map<int, std::string> names;           // slots that import by name
};

// An empty item uses up its position but leaves the preset, so "1,,5" sets slots 0 and 2.
// Seventeen commas before "10n" lead to slot 17, where the suffix scales the number to 10e-9.
// Items such as "R1.I" are kept as names. Init writes into the host's text: the string ends where
// the first comma stood, so "1,,5" is left as "1" and a list that starts with a comma as "".
const ListCase kListCases[] = {
    {"1,,5", "1", {{0, 1.0}, {2, 5.0}}, {}},
    {"", "", {}, {}},
    {"-1,2,1,30,25", "-1", {{0, -1.0}, {1, 2.0}, {2, 1.0}, {3, 30.0}, {4, 25.0}}, {}},
    {",,,,,,,,,,,,,,,,,10n", "", {{17, 10e-9}}, {}},
    {"R1.I,,R2.V", "R1.I", {}, {{0, "R1.I"}, {2, "R2.V"}}},
    {",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,7", "", {{33, 7.0}}, {}},
};

TEST_F(IntakeTest, ListItemsSetTheirSlotsInOrder) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\"");
        Instance instance(Family::Transient);
        std::string after;
        ASSERT_EQ(instance.init(c.list, &after), 0);
        EXPECT_EQ(after, c.list_after);
        const State s = instance.state<State>();
        for (int k = 0; k < diode::kParameterCount; ++k) {
            const auto value = c.values.find(k);
            const auto name = c.names.find(k);
            // The two kinds of slot exclude each other: a name has numeric at 0 and its text
            // stored, while a number or an empty item has numeric at 1 and a null text pointer.
            if (name != c.names.end()) {
                EXPECT_EQ(s.slots[k].numeric, 0) << k;
                EXPECT_EQ(text_of(s, k), name->second) << k;
            } else {
                EXPECT_EQ(s.slots[k].numeric, 1) << k;
                EXPECT_EQ(s.param_text[k], nullptr) << k;
            }
            // A name keeps the preset until Setup.
            EXPECT_DOUBLE_EQ(s.slots[k].value, value != c.values.end() ? value->second : kPresets[k]) << k;
        }
        EXPECT_TRUE(host().messages.empty());
        // Init only stores names. Asking the host for identifiers and values is left to Setup,
        // which has not run here.
        EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
        EXPECT_EQ(instance.release(), 0);
    }
}

std::vector<std::string> numbered_items(int count) {
    std::vector<std::string> items;
    // Item k reads as k + 1.5, so "1.5" goes to slot 0 and "34.5" to slot 33. Halves are exact in
    // binary, which lets the tests compare with EXPECT_EQ.
    for (int k = 0; k < count; ++k) items.push_back(std::to_string(k + 1) + ".5");
    return items;
}

TEST_F(IntakeTest, ThirtyFourItemsAreTakenAndMoreMakeTheListCorrupt) {
    struct Case {
        std::string list;
        bool corrupt;
    };
    const std::string values = join(numbered_items(34));
    // Counting goes by commas, so one trailing comma already makes a 35th item even though it is
    // empty. Forty items still give a single message, not one for each surplus item.
    const Case cases[] = {
        {values, false},
        {values + ",", true},
        {values + ",R35.X", true},
        {join(numbered_items(40)), true},
    };
    host().instance_name = "DX7";
    for (const Case& c : cases) {
        SCOPED_TRACE("list " + c.list);
        host().messages.clear();
        Instance instance(Family::Dc);
        // A corrupt list is reported through a message only: Init still returns 0 and the first 34
        // items take effect.
        ASSERT_EQ(instance.init(c.list.c_str()), 0);
        const State s = instance.state<State>();
        for (int k = 0; k < diode::kParameterCount; ++k) {
            EXPECT_EQ(s.slots[k].numeric, 1) << k;
            EXPECT_EQ(s.slots[k].value, k + 1.5) << k;
            EXPECT_EQ(s.param_text[k], nullptr) << k;
        }
        // A fatal assertion, because the lines below index the first message and would read past
        // the end of an empty list.
        ASSERT_EQ(host().messages.size(), c.corrupt ? 1u : 0u);
        if (c.corrupt) {
            EXPECT_EQ(host().messages[0].severity, 2);
            EXPECT_EQ(host().messages[0].text, corrupt_message("DX7"));
        }
        // An item after the 34th is not stored, so nothing is resolved.
        instance.allocate_blocks();
        EXPECT_EQ(instance.setup(), 0);
        EXPECT_EQ(host().resolve_calls, 0);
        EXPECT_EQ(instance.release(), 0);
    }
}

TEST_F(IntakeTest, OnlyTheThirtyFourthNameIsImported) {
    std::vector<std::string> items = numbered_items(33);
    items.push_back("R34.X");
    items.push_back("R35.X");
    // Both names can be resolved, so a wrongly stored 35th item would import without any message.
    // The count of resolve calls is what would reveal it.
    host().resolvable["R34.X"] = {4.0, 5.0};
    host().resolvable["R35.X"] = {6.0, 7.0};
    Instance instance(Family::Transient);
    prepare(instance, join(items).c_str());
    EXPECT_EQ(host().resolve_calls, 1);
    EXPECT_EQ(text_of(instance.state<State>(), 33), "R34.X");
    // The complaint about the list comes from Init and does not keep Setup from importing the name
    // in slot 33.
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{corrupt_message("D1")});
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(IntakeTest, ImportedValuesAreFetchedAtEverySetupAndEvaluate) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        // The host is shared by all families, and the exact counts below hold only if each family
        // starts from empty records.
        host().reset_records();
        host().check_locks_after_calls = true;
        host().resolvable["R1.I"] = {3.0, 7.0};
        host().resolvable["R5.X"] = {4.0, 0.0};
        host().values[{3.0, 7.0}] = 0.5;
        host().values[{4.0, 0.0}] = 1.25;
        Instance instance(family);
        // Every other value in range: the only messages would be about the imports.
        std::vector<std::string> items = default_items();
        items[0] = "R1.I";
        items[5] = "R5.X";
        ASSERT_EQ(instance.init(join(items).c_str()), 0);
        EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
        instance.allocate_blocks();

        ASSERT_EQ(instance.setup(), 0);
        State s = instance.state<State>();
        EXPECT_EQ(host().resolve_calls, 2);
        EXPECT_EQ(s.slots[0].value, 0.5);
        EXPECT_EQ(s.slots[0].import_ids[0], 3);
        EXPECT_EQ(s.slots[0].import_ids[1], 7);
        EXPECT_EQ(s.slots[5].value, 1.25);

        // The host's values change before each Evaluate, so an instance that went on using the
        // value from Setup would fail here.
        const double type_d[] = {-1.0, 0.25, 1.0};
        for (int call = 0; call < 3; ++call) {
            host().values[{3.0, 7.0}] = type_d[call];
            host().values[{4.0, 0.0}] = 1.0 + 0.1 * call;
            ASSERT_EQ(instance.evaluate(1e-9 * call, 1e-9, 1e9), 0);
            s = instance.state<State>();
            EXPECT_EQ(s.slots[0].value, type_d[call]) << call;
            EXPECT_EQ(s.slots[5].value, 1.0 + 0.1 * call) << call;
        }
        ASSERT_EQ(instance.setup(), 0);
        // Two names at each of two Setups make four. The three Evaluates between them add none,
        // because they use the identifiers already stored.
        EXPECT_EQ(host().resolve_calls, 4);
        // Slot order at every call; numeric slots are never fetched.
        std::vector<std::pair<double, double>> expected;
        // Five rounds of fetches: the first Setup, three Evaluates and the second Setup, each
        // asking for slot 0 and then slot 5.
        for (int call = 0; call < 5; ++call) {
            expected.emplace_back(3.0, 7.0);
            expected.emplace_back(4.0, 0.0);
        }
        EXPECT_EQ(host().fetched_ids, expected);
        EXPECT_TRUE(host().messages.empty());
        EXPECT_EQ(instance.release(), 0);
    }
}

TEST_F(IntakeTest, IdentifiersAreTruncatedTowardZeroAndClampedTo32Bits) {
    struct Case {
        double first, second;
        std::int32_t ids[2];
    };
    // NaN becomes 0 and values beyond the range stop at its ends. 4294967298 is 2^32 + 2, so a
    // conversion that kept only the low 32 bits would give 2 instead of the maximum. The last row
    // lies just inside both limits and must pass unchanged.
    const Case cases[] = {
        {3.9, -7.9, {3, -7}},
        {0.5, -0.5, {0, 0}},
        {kNaN, 1.0, {0, 1}},
        {kInf, -kInf, {kMax, kMin}},
        {1e12, -1e12, {kMax, kMin}},
        {2147483647.5, -2147483648.5, {kMax, kMin}},
        {4294967298.0, -4294967298.0, {kMax, kMin}},
        {2147483646.0, -2147483647.0, {2147483646, -2147483647}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ", " + std::to_string(c.second));
        host().reset_records();
        host().check_locks_after_calls = true;
        host().resolvable["R1.I"] = {c.first, c.second};
        Instance instance(Family::Transient);
        prepare(instance, "R1.I");
        const State s = instance.state<State>();
        EXPECT_EQ(s.slots[0].import_ids[0], c.ids[0]);
        EXPECT_EQ(s.slots[0].import_ids[1], c.ids[1]);
        ASSERT_EQ(host().fetched_ids.size(), 1u);
        // The fetch must receive the stored integers converted back to double, not what the
        // resolve returned: 3.9 goes out as 3.0. Every 32-bit integer is exact as a double, so the
        // comparison is too.
        EXPECT_EQ(host().fetched_ids[0], std::make_pair(static_cast<double>(c.ids[0]), static_cast<double>(c.ids[1])));
        EXPECT_EQ(instance.release(), 0);
    }
}

TEST_F(IntakeTest, FailedResolveIsReportedAndTheOldIdentifiersAreFetched) {
    host().instance_name = "Q17";
    host().values[{11.0, 12.0}] = 0.75;
    host().values[{3.0, 7.0}] = -0.5;
    Instance instance(Family::Transient);
    // Identifiers the block held before Init: Init leaves them.
    State s = instance.state<State>();
    // Written before Init so that the pair 11, 12 is already in the block when the first resolve
    // fails.
    s.slots[0].import_ids[0] = 11;
    s.slots[0].import_ids[1] = 12;
    instance.set_state(s);
    // R1.I is not resolvable yet. Setup reports it with severity 3 but goes on to fetch by the
    // pair 11, 12, which yields 0.75.
    prepare(instance, "R1.I");
    ASSERT_EQ(host().messages.size(), 1u);
    EXPECT_EQ(host().messages[0].severity, 3);
    EXPECT_EQ(host().messages[0].text, import_message("R1.I", "Q17"));
    EXPECT_EQ(instance.state<State>().slots[0].value, 0.75);

    // A later Setup tries the name again. Success replaces the pair with 3, 7 and adds no message.
    host().resolvable["R1.I"] = {3.0, 7.0};
    ASSERT_EQ(instance.setup(), 0);
    EXPECT_EQ(host().messages.size(), 1u);
    EXPECT_EQ(instance.state<State>().slots[0].value, -0.5);

    // When the name fails once more, the last pair that resolved stays in use, so the fetch
    // returns 0.125 from 3, 7. Each failing Setup sends its own message, even if the text is the
    // same as before.
    host().resolvable.clear();
    host().values[{3.0, 7.0}] = 0.125;
    ASSERT_EQ(instance.setup(), 0);
    EXPECT_EQ(host().message_texts(),
              (std::vector<std::string>{import_message("R1.I", "Q17"), import_message("R1.I", "Q17")}));
    const std::vector<std::pair<double, double>> fetched = {{11.0, 12.0}, {3.0, 7.0}, {3.0, 7.0}};
    EXPECT_EQ(host().fetched_ids, fetched);
    s = instance.state<State>();
    EXPECT_EQ(s.slots[0].import_ids[0], 3);
    EXPECT_EQ(s.slots[0].import_ids[1], 7);
    EXPECT_EQ(s.slots[0].value, 0.125);
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(IntakeTest, FetchThatWritesNothingKeepsThePreviousValue) {
    host().resolvable["R1.I"] = {3.0, 7.0};
    host().values[{3.0, 7.0}] = 0.5;
    // The fetch is still counted but leaves its target untouched, so slot 0 keeps its preset of
    // 1.0 after Setup.
    host().fetch_writes = false;
    Instance instance(Family::Transient);
    prepare(instance, "R1.I");
    EXPECT_EQ(host().fetch_calls, 1);
    EXPECT_EQ(instance.state<State>().slots[0].value, 1.0);

    host().fetch_writes = true;
    ASSERT_EQ(instance.evaluate(0.0), 0);
    EXPECT_EQ(instance.state<State>().slots[0].value, 0.5);

    host().fetch_writes = false;
    // The host now has -1.0 to offer but does not write it, so the slot must hold 0.5 from the
    // Evaluate before. Three fetches in all: one at Setup and two at Evaluate.
    host().values[{3.0, 7.0}] = -1.0;
    ASSERT_EQ(instance.evaluate(1e-9, 1e-9, 1e9), 0);
    EXPECT_EQ(host().fetch_calls, 3);
    EXPECT_EQ(instance.state<State>().slots[0].value, 0.5);
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(IntakeTest, InstanceNameFillingTheWholeBufferIsCutAt260Characters) {
    // The host fills the buffer to its last character, so no terminator marks where the name ends
    // and the plugin has to bound it by the buffer size.
    host().fill_name_buffer = true;
    const std::string name(UDM_INSTANCE_NAME_SIZE, 'N');
    Instance instance(Family::Transient);
    // One name plus 34 numbers makes 35 items. That draws the list message from Init and then the
    // import message from Setup, so both are checked with the full-length name.
    const std::string list = "R1.I," + join(numbered_items(34));
    prepare(instance, list.c_str());
    EXPECT_EQ(host().message_texts(), (std::vector<std::string>{corrupt_message(name), import_message("R1.I", name)}));
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(IntakeTest, LongNamesAreResolvedWholeAndMessagesCutAt511Characters) {
    const std::string unresolved = "R" + std::string(4999, 'x');
    const std::string resolved = "S" + std::string(4999, 'y');
    // The host finds a name by its whole text, so a version of it shortened on the way would not
    // resolve and would add a second message.
    host().resolvable[resolved] = {1.0, 2.0};
    host().fill_name_buffer = true;
    Instance instance(Family::Transient);
    const std::string list = unresolved + "," + resolved;
    prepare(instance, list.c_str());
    const State s = instance.state<State>();
    EXPECT_EQ(text_of(s, 0), unresolved);
    EXPECT_EQ(s.slots[1].import_ids[0], 1);
    EXPECT_EQ(s.slots[1].import_ids[1], 2);
    ASSERT_EQ(host().messages.size(), 1u);
    const std::string full = import_message(unresolved, std::string(UDM_INSTANCE_NAME_SIZE, 'N'));
    // "Cannot import value <" takes 21 characters, which leaves 490 for the name. The cut
    // therefore falls inside the name, and the instance name does not appear at all.
    EXPECT_EQ(host().messages[0].text, full.substr(0, 511));
    EXPECT_EQ(instance.release(), 0);
}

TEST_F(IntakeTest, SecondInitStartsAfreshButKeepsDiagnosticsAndIdentifiers) {
    host().resolvable["R1.I"] = {3.0, 7.0};
    host().values[{3.0, 7.0}] = 2.0;  // out of range: a flag gets set
    Instance instance(Family::Transient);
    prepare(instance, "R1.I,1,2");
    for (int call = 0; call < 8; ++call) ASSERT_EQ(instance.evaluate(1e-9 * call, 1e-9, 1e9), 0);
    // Needed before the second Init, which sets the text pointers to null whatever they held;
    // names still stored at that point would be lost without being freed.
    ASSERT_EQ(instance.release(), 0);
    State s = instance.state<State>();
    // Shows that there is something to clear. If these were still zero, finding zero after the
    // second Init would prove nothing.
    ASSERT_NE(s.range_reported[0], 0);
    ASSERT_NE(s.step_count, 0);
    s.FAULT_V = s.FAULT_I = s.FAULT_TEMP = 1;
    s.TRACE2 = -2;
    s.on_count = 4;
    s.DD0 = 0.5;
    s.DD4 = -4.5;
    // From here on `s` is what the block holds before the second Init, so it also serves as the
    // base of the expected state.
    instance.set_state(s);

    ASSERT_EQ(instance.init(nullptr), 0);
    const State after = instance.state<State>();
    EXPECT_EQ(difference(after, starting_state(s)), "");
    EXPECT_EQ(after.DD0, 0.5);
    EXPECT_EQ(after.DD4, -4.5);
    EXPECT_EQ(after.slots[0].import_ids[0], 3);
    EXPECT_EQ(after.slots[0].import_ids[1], 7);
    EXPECT_EQ(after.range_reported[0], 0);
    EXPECT_EQ(after.FAULT_V, 0);
}

TEST_F(IntakeTest, ReleaseFreesTheNamesOnceAndChangesNothingElse) {
    host().resolvable["R1.I"] = {3.0, 7.0};
    Instance instance(Family::Dc);
    // R2.X cannot be resolved, yet its text stays stored, so Release has two names to free: one
    // imported and one not.
    prepare(instance, "R1.I,,R2.X");
    // Copied after Setup so that the imported value and identifiers are part of what Release must
    // leave alone. Only the two text pointers may change.
    State expected = instance.state<State>();
    expected.param_text[0] = nullptr;
    expected.param_text[2] = nullptr;

    ASSERT_EQ(instance.release(), 0);
    EXPECT_EQ(difference(instance.state<State>(), expected), "");
    // The first Release left null pointers, so a second one finds nothing to free and must still
    // succeed.
    ASSERT_EQ(instance.release(), 0);
    EXPECT_EQ(difference(instance.state<State>(), expected), "");

    // The names are gone: nothing is imported any more.
    host().resolve_calls = host().fetch_calls = 0;
    ASSERT_EQ(instance.setup(), 0);
    ASSERT_EQ(instance.evaluate(0.0), 0);
    EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
}

}  // namespace
