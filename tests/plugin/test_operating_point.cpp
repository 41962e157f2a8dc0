// The operating-point file: the twelve lines WriteOperatingPoint writes, the
// values Setup of Transient and Ac reads back by line position, and files
// that cannot be opened.
#include <clocale>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "support/decimal_comma_locale.h"

namespace {

using namespace plugin_test;

// Checks the round trip of an operating point through a text file. A Dc instance writes six state
// values among fixed label lines, and Setup of a Transient or Ac instance given the same path
// loads them back into its own state. The reader goes by line number alone, so labels may change,
// and a line without a usable number gives zero. A file that opens but is short or empty therefore
// zeroes fields, while one that cannot be opened leaves them as they were. Values have to be
// placed in the state after Init, which clears them.
class OperatingPointTest : public HostTest {};

#if defined(_WIN32)
const std::string kLineEnd = "\r\n";  // the file is written in text mode
#else
const std::string kLineEnd = "\n";
#endif

// Members stand in the order of the value lines in the file, and the brace lists throughout the
// tests depend on that order.
struct Values {
    double V, I, g, CJNCT, CDIFF, Qcd0;
};

Values values_of(const State& s) { return {s.V, s.I, s.op_conductance, s.CJNCT, s.CDIFF, s.Qcd0}; }

// Takes the state by value, so the caller's copy stays as it is and all other fields are passed
// through.
State with_values(State s, const Values& v) {
    s.V = v.V;
    s.I = v.I;
    s.op_conductance = v.g;
    s.CJNCT = v.CJNCT;
    s.CDIFF = v.CDIFF;
    s.Qcd0 = v.Qcd0;
    return s;
}

void expect_values(const Values& actual, const Values& expected) {
    EXPECT_EQ(actual.V, expected.V);
    EXPECT_EQ(actual.I, expected.I);
    EXPECT_EQ(actual.g, expected.g);
    EXPECT_EQ(actual.CJNCT, expected.CJNCT);
    EXPECT_EQ(actual.CDIFF, expected.CDIFF);
    EXPECT_EQ(actual.Qcd0, expected.Qcd0);
}

// Picked to show how six-digit formatting behaves: 0.7512345678 is rounded to 0.751235, 123456789
// switches to 1.23457e+08, while 100000 and 0.0001 are the largest and smallest powers of ten
// still written without an exponent.
const Values kWritten = {0.7512345678, 123456789.0, 0.0001, 1e-10, 100000.0, -3.14159265e-9};
// The same values as the file holds them: six significant digits.
const Values kReadBack = {0.751235, 1.23457e8, 0.0001, 1e-10, 100000.0, -3.14159e-9};

std::string expected_file() {
    const char* lines[] = {
        "QOP of Diode Model by Prof. Kestrin:",
        "total voltage across diode Uak [V]:",
        "0.751235",
        "total current of diode Iak [A] :",
        "1.23457e+08",
        "small signal conductivity of junction g [A/V= S= 1/Ohm]:",
        "0.0001",
        "junction and diffusion capacity C_s, Cd[As/V= F]:",
        "1e-10",
        "100000",
        "diffusion charge , Qcd0 [As=C]:",
        "-3.14159e-09",
    };
    std::string text;
    for (const char* line : lines) text += line + kLineEnd;
    return text;
}

// A Dc instance whose fields hold `v`, after Init, Setup and blocks.
void prepare_dc(Instance& dc, const Values& v) {
    // Runs first because Init would clear values set earlier. Nothing but the write call is
    // expected to use them afterwards.
    prepare(dc, nullptr);
    dc.set_state(with_values(dc.state<State>(), v));
}

// Setup with `path` of an instance whose fields held `held` before it.
void setup_holding(Instance& instance, const Values& held, const char* path) {
    ASSERT_EQ(instance.init(nullptr), 0);
    instance.allocate_blocks();
    // Placed between Init and Setup: Init would wipe the values, and after Setup they would hide
    // what the read stored. A failed assertion in this helper ends only the helper, not the
    // calling test.
    instance.set_state(with_values(instance.state<State>(), held));
    ASSERT_EQ(instance.setup(path), 0);
}

int write_file(Instance& dc, const std::string& path) {
    // The call takes a pointer to writable characters, so it gets a local copy instead of the
    // caller's constant string.
    std::string text = path;
    return dc.call(UDM_CALL_WRITE_OPERATING_POINT, text.data());
}

TEST_F(OperatingPointTest, WriteGivesTheTwelveLinesAndReplacesAnOldFile) {
    TempFile file("write.txt");
    // Longer than the new content, so anything left of the old file would show up after the
    // twelfth line.
    file.write(std::string(2000, 'x') + "\n");
    Instance dc(Family::Dc);
    prepare_dc(dc, kWritten);
    const auto before = block_bytes(dc.state_handle());
    EXPECT_EQ(write_file(dc, file.path()), 0);
    EXPECT_EQ(file.read(), expected_file());
    // Writing only reads the instance: the whole state block must be the same byte for byte.
    EXPECT_EQ(block_bytes(dc.state_handle()), before);
}

TEST_F(OperatingPointTest, SetupOfTransientAndAcReadsTheFileAndDcDoesNot) {
    TempFile file("round_trip.txt");
    Instance dc(Family::Dc);
    prepare_dc(dc, kWritten);
    ASSERT_EQ(write_file(dc, file.path()), 0);

    for (Family family : {Family::Transient, Family::Ac}) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        prepare(instance, nullptr, file.path().c_str());
        expect_values(values_of(instance.state<State>()), kReadBack);
    }
    Instance other_dc(Family::Dc);
    prepare(other_dc, nullptr, file.path().c_str());
    // Dc ignores the path, so its fields still hold the zeros from Init although the file has
    // usable values.
    expect_values(values_of(other_dc.state<State>()), {0, 0, 0, 0, 0, 0});
}

TEST_F(OperatingPointTest, ReaderTakesValuesByLinePosition) {
    struct Case {
        const char* what;
        std::string content;
        Values expected;
    };
    const Case cases[] = {
        {"edited labels", "a\nb\n0.5\nc\n-2\n\n3e-3\n-\n1e-14\n7\nlabel\n8.25\n", {0.5, -2, 3e-3, 1e-14, 7, 8.25}},
        {"value lines without a leading number",
         "l\nl\nabc\nl\n  4.5\nl\n12abc\nl\n1,5\n-.5e1\nl\n+3\n",
         {0, 4.5, 12, 1, -5, 3}},
        {"line ends with carriage returns",
         "l\r\nl\r\n1.5\r\nl\r\n2.5\r\nl\r\n3.5\r\nl\r\n4.5\r\n5.5\r\nl\r\n6.5\r\n",
         {1.5, 2.5, 3.5, 4.5, 5.5, 6.5}},
        {"no line break at the end", "l\nl\n1.5\nl\n2.5\nl\n3.5\nl\n4.5\n5.5\nl\n6.5", {1.5, 2.5, 3.5, 4.5, 5.5, 6.5}},
        {"a short file", "l\nl\n1.5\nl\n2.5\n", {1.5, 2.5, 0, 0, 0, 0}},
        {"an empty file", "", {0, 0, 0, 0, 0, 0}},
        // Values that are not finite read like lines without a number.
        {"values that are not finite",
         "l\nl\nnan\nl\ninf\nl\n1e400\nl\n-inf\n-1e999\nl\nINFINITY\n",
         {0, 0, 0, 0, 0, 0}},
        {"a finite value beside them", "l\nl\nnan\nl\n1e308\nl\n-NaN(1)\nl\n2\n3\nl\n4\n", {0, 1e308, 0, 2, 3, 4}},
    };
    TempFile file("read.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file.write(c.content);
        Instance instance(Family::Transient);
        // Values before the read show that every field is written.
        setup_holding(instance, {9, 9, 9, 9, 9, 9}, file.path().c_str());
        expect_values(values_of(instance.state<State>()), c.expected);
    }
}

// The Ac entries from a file of non-finite values are finite, and equal to
// those from a file without numbers.
TEST_F(OperatingPointTest, NonFiniteValuesGiveTheAcEntriesOfNoNumber) {
    // Each of the six value lines holds something not finite, including 1e400 and 1e999, which are
    // too large for a double. The other file has a plain "x" on the same lines.
    TempFile hostile("hostile.txt");
    hostile.write("l\nl\nnan\nl\ninf\nl\n1e400\nl\n-inf\nnan\nl\n1e999\n");
    TempFile blank("blank.txt");
    blank.write("l\nl\nx\nl\nx\nl\nx\nl\nx\nx\nl\nx\n");
    std::vector<double> entries[2];
    const std::string paths[2] = {hostile.path(), blank.path()};
    for (int k = 0; k < 2; ++k) {
        // A new instance for each file, so no result can carry over from the first run to the
        // second.
        Instance ac(Family::Ac);
        prepare(ac, nullptr, paths[k].c_str());
        ASSERT_EQ(ac.evaluate(1e3), 0);
        for (int e = 0; e < ac.entry_count(); ++e) {
            // Needed besides the final comparison: two equal infinities would pass that one.
            EXPECT_TRUE(std::isfinite(ac.value(e)) && std::isfinite(ac.value_imag(e))) << "entry " << e;
            entries[k].push_back(ac.value(e));
            entries[k].push_back(ac.value_imag(e));
        }
    }
    EXPECT_EQ(entries[0], entries[1]);
}

TEST_F(OperatingPointTest, FilesThatCannotBeOpenedChangeNothing) {
    const std::filesystem::path missing_dir = temp_path("no_such_dir");
    // Removes what an earlier run may have left, so that opening a file inside the directory is
    // bound to fail.
    std::filesystem::remove_all(missing_dir);
    const std::string path = (missing_dir / "op.txt").string();

    Instance dc(Family::Dc);
    prepare_dc(dc, kWritten);
    // Failure to open the file is not reported through the return value, and a null path is
    // treated the same way.
    EXPECT_EQ(write_file(dc, path), 0);
    EXPECT_EQ(dc.call(UDM_CALL_WRITE_OPERATING_POINT, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(missing_dir));

    // Distinct nonzero values, so both a reset to zero and a mix-up between fields would be
    // noticed.
    const Values held = {1, 2, 3, 4, 5, 6};
    for (const char* setup_path : {path.c_str(), static_cast<const char*>(nullptr)}) {
        Instance instance(Family::Transient);
        setup_holding(instance, held, setup_path);
        expect_values(values_of(instance.state<State>()), held);
    }
    EXPECT_FALSE(std::filesystem::exists(missing_dir));
}

#if !defined(_WIN32)
// The descriptors the process holds open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    // Iterating over the directory opens a descriptor of its own. It is counted in both calls, so
    // it cancels out when the two counts are compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}
#endif

TEST_F(OperatingPointTest, WriteAndReadLeaveNoFileOpen) {
    TempFile file("closed.txt");
#if !defined(_WIN32)
    // Counted before the first instance exists, so the later count covers both the write and the
    // read.
    const std::size_t before = open_descriptors();
#endif
    Instance dc(Family::Dc);
    prepare_dc(dc, kWritten);
    ASSERT_EQ(write_file(dc, file.path()), 0);
    Instance transient(Family::Transient);
    prepare(transient, nullptr, file.path().c_str());
    expect_values(values_of(transient.state<State>()), kReadBack);
#if !defined(_WIN32)
    EXPECT_EQ(open_descriptors(), before);
#endif
    // A file still open could not be removed on Windows.
    std::error_code error;
    // Returns true only if a file was really deleted, so this also confirms that the file existed.
    // With the error argument a failure is reported here instead of thrown.
    EXPECT_TRUE(std::filesystem::remove(file.path(), error)) << error.message();
}

TEST_F(OperatingPointTest, DecimalCommaLocaleWritesAndReadsTheSame) {
    // Has to be in place before the first file access, since both the writing and the reading must
    // ignore it.
    const ::test::DecimalCommaLocale locale;
    // Without such a locale the test would pass without proving anything, so it is skipped
    // instead.
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma is installed and none could be generated";
    TempFile file("locale.txt");
    Instance dc(Family::Dc);
    prepare_dc(dc, kWritten);
    ASSERT_EQ(write_file(dc, file.path()), 0);
    // Output that followed the locale would contain "0,751235".
    EXPECT_EQ(file.read(), expected_file());
    Instance transient(Family::Transient);
    prepare(transient, nullptr, file.path().c_str());
    // A reader that followed the locale would stop at the point and take 0.751235 as 0.
    expect_values(values_of(transient.state<State>()), kReadBack);
}

}  // namespace
