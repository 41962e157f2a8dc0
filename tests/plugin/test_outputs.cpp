// Output lookup by name and readout by index: the 35 names, the field behind
// each index, truncation of the index and the indices outside the table.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using namespace plugin_test;

// Checks the two steps by which an output is read: a name is looked up to give an index from 1 to
// 35, and that index then reads one value from the instance's state block as a double. The tests
// fill the block with known values, read them back and compare exactly. kOutputNames,
// distinct_fields and kDistinctReadings describe one table and have to change together. Before a
// readout, Init has run and the blocks are allocated; test values go in after Init, except where
// the test asks what Init leaves alone.
class OutputsTest : public HostTest {};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Output {
    const char* name;
    double index;
};

// Indices count from 1, so 0 is free to mean that no output has this name. The names that give 0
// include a prefix (TEMP), an extension (TEMP_CX), a number past the last one (DD5), and a pin and
// a parameter (ANODE, TYPE_D), which this lookup does not find although the schema lists them.
const Output kOutputNames[] = {
    {"I", 1},          {"V", 2},          {"IRAISE", 3},     {"I_RR", 4},       {"CJNCT", 5},
    {"RS_DAMP", 6},    {"QDIFF", 7},      {"CDIFF", 8},      {"QRREC", 9},      {"TEMP_JNCT", 10},
    {"TEMP_INTR", 11}, {"TEMP_C", 12},    {"PEL", 13},       {"PCOND", 14},     {"PCONV", 15},
    {"PRAD", 16},      {"ESWITCH", 17},   {"PSWITCH", 18},   {"ETOT", 19},      {"PTOT", 20},
    {"DELTA_T", 21},   {"STEP_CLOCK", 22}, {"FAULT_V", 23},  {"FAULT_I", 24},   {"FAULT_TEMP", 25},
    {"TRACE0", 26},    {"TRACE1", 27},    {"TRACE2", 28},    {"TRACE3", 29},    {"TRACE4", 30},
    {"DD0", 31},       {"DD1", 32},       {"DD2", 33},       {"DD3", 34},       {"DD4", 35},
    // Whole names only, case and blanks included.
    {"i", 0},          {"I ", 0},         {" I", 0},         {"TEMP", 0},       {"TEMP_CX", 0},
    {"dd4", 0},        {"DD5", 0},        {"", 0},           {"ANODE", 0},      {"TYPE_D", 0},
};

TEST_F(OutputsTest, LookupGivesTheIndexOfTheWholeNameInEveryFamily) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        ASSERT_EQ(instance.init(nullptr), 0);
        for (const Output& output : kOutputNames) EXPECT_EQ(instance.lookup(output.name), output.index) << output.name;
        // With null for both other pointers the call still returns 0. The result goes from -1 to
        // 0, as for an unknown name, and the second element keeps its -1, so exactly one double is
        // written.
        double out[2] = {-1.0, -1.0};
        EXPECT_EQ(instance.call(instance.code(UDM_STAGE_LOOKUP_OUTPUT), nullptr, nullptr, out), 0);
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], -1.0);
    }
}

// A state with a distinct value in every output field.
State distinct_fields(State s) {
    s.I = 1.5;
    s.V = -2.25;
    // IRAISE, index 3, reads as the negative of this field: 3.5 here comes back as -3.5.
    s.fall_rate = 3.5;
    s.I_RR = 4.5;
    s.CJNCT = 5e-12;
    s.RS_DAMP = 6.5;
    s.QDIFF = 7e-9;
    s.CDIFF = 8e-10;
    s.QRREC = 9e-8;
    s.TEMP_JNCT = 110.0;
    s.TEMP_INTR = 111.0;
    s.TEMP_C = 112.0;
    s.PEL = 13.5;
    s.PCOND = 14.5;
    s.PCONV = 15.5;
    s.PRAD = 16.5;
    s.ESWITCH = 17e-3;
    s.PSWITCH = 18.5;
    s.ETOT = 19e-3;
    s.PTOT = 20.5;
    s.DELTA_T = 21e-9;
    s.STEP_CLOCK = 1;
    s.FAULT_V = 1;
    s.FAULT_I = -1;
    s.FAULT_TEMP = 32767;
    s.TRACE0 = 26;
    s.TRACE1 = -27;
    s.TRACE2 = -2;
    // Close to the limits of a signed 32-bit integer, yet exact as a double, so the readout can be
    // compared with 2e9 without a tolerance.
    s.TRACE3 = 2000000000;
    s.TRACE4 = -2000000000;
    s.DD0 = 31.25;
    s.DD1 = -32.25;
    s.DD2 = 33.25;
    s.DD3 = 34e10;
    s.DD4 = -35e-10;
    return s;
}

// The subscript is the output index; entry 0 only fills the place of the refused index 0. Entry 3
// carries the changed sign of IRAISE.
const double kDistinctReadings[36] = {
    0.0,   1.5,    -2.25, -3.5,  4.5,  5e-12, 6.5,  7e-9,  8e-10, 9e-8,        110.0,        111.0,
    112.0, 13.5,   14.5,  15.5,  16.5, 17e-3, 18.5, 19e-3, 20.5,  21e-9,       1.0,          1.0,
    -1.0,  32767., 26.0,  -27.0, -2.0, 2e9,   -2e9, 31.25, -32.25, 33.25, 34e10, -35e-10};

TEST_F(OutputsTest, ReadOutputGivesTheFieldBehindEveryIndex) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        ASSERT_EQ(instance.init(nullptr), 0);
        instance.allocate_blocks();
        instance.set_state(distinct_fields(instance.state<State>()));
        // A readout must not alter the state, so the block's bytes are kept here and compared
        // after all 35 reads.
        const auto before = block_bytes(instance.state_handle());
        for (int index = 1; index <= 35; ++index) {
            double out[2] = {7.0, 7.0};
            EXPECT_EQ(instance.read_output(index, out), 0) << index;
            EXPECT_EQ(out[0], kDistinctReadings[index]) << index;
            EXPECT_EQ(out[1], 7.0) << index;
        }
        EXPECT_EQ(block_bytes(instance.state_handle()), before);
        EXPECT_EQ(instance.read("IRAISE"), -3.5);
    }
}

TEST_F(OutputsTest, IndexIsTruncatedTowardZeroAndOutsideTheTableGivesZero) {
    struct Case {
        double index;
        int status;
        double value;
    };
    // 2.9 becomes 2 and reads V, -2.25; 35.99 still reads index 35. Both 0.9 and -0.9 become 0 and
    // are refused. A refused index writes too: out[0] goes from 7 to 0. The last entry is -2^32 +
    // 2, which would also wrap to 2.
    const Case cases[] = {
        {2.9, 0, -2.25},
        {3.999, 0, -3.5},
        {1.0, 0, 1.5},
        {35.99, 0, -35e-10},
        {0.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {0.9, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {-0.9, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {-1.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {36.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {1000.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {kNaN, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {kInf, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {-kInf, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {1e20, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {-1e20, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        // Beyond 32 bits: 2^32 + 2 must not wrap to index 2.
        {4294967298.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
        {-4294967294.0, UDM_STATUS_BAD_OUTPUT_INDEX, 0.0},
    };
    Instance instance(Family::Transient);
    ASSERT_EQ(instance.init(nullptr), 0);
    instance.allocate_blocks();
    instance.set_state(distinct_fields(instance.state<State>()));
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        double out[2] = {7.0, 7.0};
        EXPECT_EQ(instance.read_output(c.index, out), c.status);
        EXPECT_EQ(out[0], c.value);
        EXPECT_EQ(out[1], 7.0);
    }
}

TEST_F(OutputsTest, RightAfterInitTemperaturesReadTwentyAndTheRestZero) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        // The DD diagnostics read what the block held: Init leaves them.
        State s = instance.state<State>();
        // Written before Init, unlike in the tests above, so that the readings show whether Init
        // kept them.
        s.DD0 = 0.5;
        s.DD4 = -4.5;
        instance.set_state(s);
        ASSERT_EQ(instance.init(nullptr), 0);
        instance.allocate_blocks();
        std::vector<double> readings;
        for (int index = 1; index <= 35; ++index) {
            double out[2] = {7.0, 7.0};
            EXPECT_EQ(instance.read_output(index, out), 0) << index;
            readings.push_back(out[0]);
        }
        std::vector<double> expected(35, 0.0);
        // Index n is stored at n - 1: positions 9 to 11 are the temperatures, indices 10 to 12,
        // while 30 and 34 are DD0 and DD4.
        expected[9] = expected[10] = expected[11] = 20.0;
        expected[30] = 0.5;
        expected[34] = -4.5;
        // A zero whose sign was changed, as IRAISE may give, still passes, because -0.0 compares
        // equal to 0.0.
        EXPECT_EQ(readings, expected);
    }
}

}  // namespace
