// ListNodeInfo: the 61 schema items byte for byte, refused item numbers, and
// the one record that every call rewrites completely.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "plugin_fixture.h"

namespace {

using namespace plugin_test;

// Compares what list_node_info gives for each item number with a table of expected names, kinds,
// descriptions and default texts. Items count from 0, and every successful call returns a pointer
// to the same record, so a result is valid only until the next call. The tests use this on
// purpose: they first load an item with long texts, then request another and look for remains of
// the first. A number outside the table gives null and clears the record.
class SchemaTest : public HostTest {};

struct SchemaItem {
    const char* name;
    int kind;
    const char* description;
    const char* default_text;
};

// The expected numbers in the record's kind field; outputs, parameters and pins are told apart by
// this value alone.
constexpr int kPin = 1;
constexpr int kParameter = 2;
constexpr int kOutput = 3;

// The position is the item number: outputs are 0 to 24, parameters 25 to 58 and pins 59 and 60.
// Parameter slot k is item 25 + k, so slot 31, SIGMA_RAD, is item 56. Texts are compared byte for
// byte, spelling included, so a changed text has to change here too. An entry too few would leave
// null pointers at the end, which expected_record would pass to strcpy.
const SchemaItem kSchema[UDM_NODE_COUNT] = {
    {"I", kOutput, "", ""},
    {"V", kOutput, "", ""},
    {"IRAISE", kOutput, "", ""},
    {"I_RR", kOutput, "", ""},
    {"CJNCT", kOutput, "", ""},
    {"RS_DAMP", kOutput, "", ""},
    {"QDIFF", kOutput, "", ""},
    {"CDIFF", kOutput, "", ""},
    {"QRREC", kOutput, "", ""},
    {"TEMP_JNCT", kOutput, "", ""},
    {"TEMP_INTR", kOutput, "", ""},
    {"TEMP_C", kOutput, "", ""},
    {"PEL", kOutput, "", ""},
    {"PCOND", kOutput, "", ""},
    {"PCONV", kOutput, "", ""},
    {"PRAD", kOutput, "", ""},
    {"ESWITCH", kOutput, "", ""},
    {"PSWITCH", kOutput, "", ""},
    {"ETOT", kOutput, "", ""},
    {"PTOT", kOutput, "", ""},
    {"DELTA_T", kOutput, "", ""},
    {"STEP_CLOCK", kOutput, "", ""},
    {"FAULT_V", kOutput, "", ""},
    {"FAULT_I", kOutput, "", ""},
    {"FAULT_TEMP", kOutput, "", ""},
    {"TYPE_D", kParameter, "1: polarity 1:AK -1:KA", "1"},
    {"TYPE_THERM", kParameter, "0:isoth 1:th_static 2:th_dynamic", "0"},
    {"TYPE_DYN", kParameter, "0:stat 1:dyn 2:rev.rec exp", "0"},
    {"TEMPAMB", kParameter, "(23)ambient temperature[C]", "23.0"},
    {"TEMP0", kParameter, "(23)referece temperature[C]", "23.0"},
    {"VGAP", kParameter, "(1.1)bandgap voltage, Si 1.1 [V]", "1.1"},
    {"VBREAK", kParameter, "(1e6)break over voltage[V]", "1e6"},
    {"IBREAK", kParameter, "(1e4)break over current[A]", "1e4"},
    {"TEMPBREAK", kParameter, "(1e3)break over junction temp[C]", "1e3"},
    {"RFAULT", kParameter, "(1m)resistance after fault[Ohm]", "1m"},
    {"M", kParameter, "(1.35)ideality factor m*Ut", "1.35"},
    {"ISAT0", kParameter, "(1e-14)saturation current at TEMP0 [A]", "1e-14"},
    {"RB", kParameter, "(1m)serial resistance [Ohm]", "1m"},
    {"C0_JNCT", kParameter, "(30p)total junction capacity at 0V[F]", "30p"},
    {"VDIFF_JNCT", kParameter, "(0.6)diffusion potential[V]", "0.6"},
    {"ALPHA_JNCT", kParameter, "(0.5)capacity exponent [0..1]", "0.5"},
    {"DELTA_JNCT", kParameter, "(0.5)fraction of cinstant part[0..1]", "0.5"},
    {"TAU", kParameter, "(10n)eff. lifetime [s]", "10n"},
    {"DAMPING", kParameter, "(2)damping factor", "2"},
    {"L", kParameter, "(1n)stray inductance[H]", "1n"},
    {"VNOM", kParameter, "(600)nominal voltage[V]", "1e3"},
    {"BETA", kParameter, "(0.9)peak form factor", "0.95"},
    {"DELTA", kParameter, "(0.9)tail form factor", "0.1"},
    {"SF", kParameter, "(0.5)soft factor", "5"},
    {"C_THERM_J", kParameter, "junction th. capacitance [WS/K]", "1m"},
    {"R_THERM_I", kParameter, "(1u)intrinsic th. resistance [K/W]", "1u"},
    {"C_THERM_I", kParameter, "intrinsic th. capacitance [WS/K]", "10m"},
    {"R_THERM_C", kParameter, "th. resist. chip to case [K/W]", "1"},
    {"C_THERM_AMB", kParameter, "th. ambient capacitance [Ws/K]", "0.1"},
    {"ALPHA_CONV", kParameter, "(>=1m)convection number [W/cm2/K]", "10m"},
    {"A_CONV", kParameter, "(10.0)convection area [cm2]", "10"},
    {"SIGMA_RAD", kParameter, "(>=5.7e-12)th. radiation constant[W/cm2/K4]", "5.7e-12"},
    {"A_RAD", kParameter, "(10.0)th. radiation area [cm2]", "10"},
    {"G_COND_AMB", kParameter, "(0.0)th. conductivity to ambient [W/K]", "0"},
    {"ANODE", kPin, "anode pin = p-region = hole conduction", ""},
    {"CATHODE", kPin, "catode pin = n-region = electron conduction", ""},
};

// The record an item must give: its texts, and zero in every other byte.
NodeInfoRecord expected_record(const SchemaItem& item) {
    NodeInfoRecord record;
    // Must come before the copies: strcpy writes a text and its terminator only, while the tests
    // compare the whole record, including the rest of each array and any padding.
    std::memset(&record, 0, sizeof record);
    // strcpy does not check lengths, so each text in the table has to fit its array together with
    // the terminator.
    std::strcpy(record.name, item.name);
    record.kind = item.kind;
    std::strcpy(record.description, item.description);
    std::strcpy(record.default_text, item.default_text);
    return record;
}

// Looks at the record as raw bytes, so padding and the space behind a terminator count too. The
// pointer must not be null.
bool all_zero(const NodeInfoRecord* record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(record);
    for (std::size_t k = 0; k < sizeof *record; ++k) {
        if (bytes[k] != 0) return false;
    }
    return true;
}

constexpr int kLongestTexts = 56;  // SIGMA_RAD: the longest description and default text

TEST_F(SchemaTest, EveryItemMatchesTheSchemaByteForByte) {
    for (int item = 0; item < UDM_NODE_COUNT; ++item) {
        SCOPED_TRACE("item " + std::to_string(item));
        // Longer texts just before must leave nothing behind.
        ASSERT_NE(host().list_node_info(kLongestTexts), nullptr);
        const NodeInfoRecord* record = host().list_node_info(item);
        ASSERT_NE(record, nullptr);
        // The separate comparisons name the field that differs; the memcmp below adds the bytes
        // they cannot see, those after each terminator.
        EXPECT_STREQ(record->name, kSchema[item].name);
        EXPECT_EQ(record->kind, kSchema[item].kind);
        EXPECT_STREQ(record->description, kSchema[item].description);
        EXPECT_STREQ(record->default_text, kSchema[item].default_text);
        const NodeInfoRecord expected = expected_record(kSchema[item]);
        EXPECT_EQ(std::memcmp(record, &expected, sizeof expected), 0) << "bytes beyond the texts are not zero";
    }
}

TEST_F(SchemaTest, OneRecordRewrittenWithoutLeftovers) {
    // Item 24 has a name of ten characters and item 9 one of nine. If only the new text were
    // copied, the final P of FAULT_TEMP could remain behind TEMP_JNCT.
    const NodeInfoRecord* fault_temp = host().list_node_info(24);
    ASSERT_NE(fault_temp, nullptr);
    ASSERT_STREQ(fault_temp->name, "FAULT_TEMP");
    const NodeInfoRecord* temp_jnct = host().list_node_info(9);
    // Both pointers are the same, so fault_temp now shows TEMP_JNCT as well. A caller that needs
    // an item longer has to copy it before the next call.
    EXPECT_EQ(temp_jnct, fault_temp);
    ASSERT_STREQ(temp_jnct->name, "TEMP_JNCT");
    // Starts at 9, the place of the terminator, and runs to the end of the array.
    for (int k = 9; k < UDM_NODE_NAME_SIZE; ++k) EXPECT_EQ(temp_jnct->name[k], '\0') << "name byte " << k;

    // A pin after a parameter: no default text and no rest of the longer description.
    host().list_node_info(kLongestTexts);
    // The description of ANODE has 38 characters and that of SIGMA_RAD 43, and a pin has an empty
    // default text where SIGMA_RAD has 5.7e-12. Leftovers of either would show in the memcmp.
    const NodeInfoRecord* anode = host().list_node_info(59);
    EXPECT_EQ(anode, fault_temp);
    const NodeInfoRecord expected = expected_record(kSchema[59]);
    EXPECT_EQ(std::memcmp(anode, &expected, sizeof expected), 0);
}

TEST_F(SchemaTest, NumbersThatAreNoItemGiveNullAndAnEmptyRecord) {
    // -1 and 61 lie directly outside the valid range of 0 to 60; the two limits of the type would
    // expose a range test whose arithmetic overflows.
    for (std::int32_t item : {-1, 61, 62, 1000, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE("item " + std::to_string(item));
        // Fills the record first, so that the zeros found afterwards come from the refused call
        // and not from an earlier state.
        const NodeInfoRecord* record = host().list_node_info(kLongestTexts);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(host().list_node_info(item), nullptr);
        // The refused call returned null, so the record is examined through the pointer from the
        // call before it, which still refers to the one shared record.
        EXPECT_TRUE(all_zero(record));
    }
}

}  // namespace
