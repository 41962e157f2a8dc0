// What the netlist reader refuses because it cannot be, and the bounds it
// keeps whatever the input: files that are no regular files or too large,
// parameter chains of any length and order, values along an expression
// that are not finite, temperatures below absolute zero, analyses that
// cannot run, node names that two levels of a flattened netlist share, and
// .model sets that no device takes, checked all the same.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/netlist.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

namespace fs = std::filesystem;

// A netlist and the start of the place and the reason its message gives.
struct Refusal {
    std::string text;
    const char* where;
    const char* reason;
};

void expect_refusal(const Refusal& c, const std::string& message) {
    EXPECT_NE(message.find(c.where), std::string::npos) << c.text << "\n -> " << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << "\n -> " << message;
}

// Netlists that cannot be: each fails at the line that says so.
TEST(NetlistBounds, WhatCannotBeIsRefusedAtItsLine) {
    const std::string sub = "t\nV1 1 0 1\n.subckt S a\nR1 a m 1\nR2 m 0 1\n.ends\n";
    const Refusal cases[] = {
        // A value along the way that is not finite, though the result would be.
        {"t\nV1 1 0 {max(log(-1),1)}\n", "test.cir:2: ", "expression 'max(log(-1),1)' is not a finite number"},
        {"t\nV1 1 0 {min(sqrt(-1),2)}\n", "test.cir:2: ", "expression 'min(sqrt(-1),2)' is not a finite number"},
        {"t\nV1 1 0 {1/0^-1}\n", "test.cir:2: ", "expression '1/0^-1' is not a finite number"},
        {"t\n.param P={atan(1e200*1e200)}\n", "test.cir:2: ", "is not a finite number"},
        {"t\n.param P={1/(1e200*1e200)}\n", "test.cir:2: ", "is not a finite number"},
        {"t\n.param P={exp(-(1e300+1e308*10))}\n", "test.cir:2: ", "is not a finite number"},
        // Temperatures below absolute zero, from .temp, a device line, a
        // .model and a subcircuit's parameter.
        {"t\nD1 1 0\n.temp -300\n", "test.cir:3: ", ".temp -300 lies below absolute zero, -273.15 degrees Celsius"},
        {"t\n.param T=-273.15\n.temp {T-1u}\n", "test.cir:3: ", "lies below absolute zero"},
        {"t\nD1 1 0 TEMPAMB=-300\n", "test.cir:2: ", "D1: TEMPAMB=-300 lies below absolute zero, -273.15 degrees Celsius"},
        {"t\n.model DM D(TEMPAMB={-274})\nD1 1 0 DM\n", "test.cir:2: ", "D1: TEMPAMB=-274 lies below absolute zero"},
        {"t\n.subckt S a T=25\nD1 a 0 TEMPAMB={T}\n.ends\nX1 1 S T=-1k\n", "test.cir:3: ",
         "X1.D1: TEMPAMB=-1000 lies below absolute zero"},
        // A transient whose minimum step exceeds its length.
        {"t\nV1 1 0 1\nR1 1 0 1\n.tran 1e-25 1e-19\n", "test.cir:4: ",
         ".tran tstop 1e-19 s lies below the minimum step 1e-18 s"},
        // A name that a flattened subcircuit's node also becomes, in either order.
        {sub + "X1 1 S\nR9 x1.M 0 1\n", "test.cir:8: ",
         "node 'x1.m' and node 'm' of X1 are both 'x1.m' in the flattened netlist"},
        {"t\nR9 x1.m 0 1\n" + sub.substr(2) + "X1 1 S\n", "test.cir:5: ",
         "node 'm' of X1 and node 'x1.m' are both 'x1.m' in the flattened netlist"},
        {sub + ".subckt T a\nX1 a S\n.ends\nX9 1 T\nX8 x9.x1.m S\n", "test.cir:11: ",
         "node 'x9.x1.m' and node 'm' of X9.X1 are both 'x9.x1.m'"},
    };
    for (const Refusal& c : cases) expect_refusal(c, parse_error(c.text));
    // What can be still reads: absolute zero itself, a node of the top
    // level passed into an instance, and a top-level name with a dot that
    // no instance makes.
    EXPECT_EQ(parse_error("t\nD1 1 0 TEMPAMB=-273.15\n.temp -273.15\n"), "");
    EXPECT_EQ(parse_error(sub + "X1 x1.n S\nR9 x1.n 0 1\nR8 x2.m 0 1\n"), "");
}

// A chain of parameters, each naming the one before or after it through an
// expression nested as deep as one may be, reads in either order and at
// any length: an evaluation never waits on another's.
TEST(NetlistBounds, ParameterChainsReadInEitherOrder) {
    const std::string signs(198, '-');  // with the name, 199 levels of the 200 an expression may nest
    for (const int length : {150, 5000}) {
        for (const bool forward : {true, false}) {
            std::string chain = ".param P0=0\n";
            for (int k = 1; k <= length; ++k) {
                const std::string line = fmt::format(".param P{}={{{}P{}+1}}\n", k, signs, k - 1);
                chain = forward ? chain + line : line + chain;
            }
            const std::string text = "t\nR1 1 0 {P" + std::to_string(length) + "}\n" + chain;
            try {
                EXPECT_EQ(parse_netlist(text, "test.cir").elements[0].value, length) << length << " " << forward;
            } catch (const SimError& e) {
                ADD_FAILURE() << length << (forward ? " forward: " : " backward: ") << e.what();
            }
        }
    }
    // A cycle is still one, at the line of the parameter it returns to; a
    // long one is shown by its ends.
    EXPECT_EQ(parse_error("t\n.param A={C}\n.param B={A}\n.param C={B+D}\n.param D=1\n"),
              "test.cir:2: parameter cycle: A -> C -> B -> A");
    std::string cycle = "t\n";
    for (int k = 0; k < 1000; ++k) cycle += fmt::format(".param P{}={{P{}}}\n", k, (k + 1) % 1000);
    EXPECT_EQ(parse_error(cycle), "test.cir:2: parameter cycle: P0 -> P1 -> P2 -> P3 -> (993 more) -> P997 -> P998 -> P999 -> P0");
}

// An instance's values are read in the names of the level that places it,
// bare or in braces, never in the subcircuit's own, even when the
// subcircuit has a parameter of the same name or the line set one before.
TEST(NetlistBounds, InstanceValuesAreTheCallersNames) {
    const Netlist n = parse_netlist(R"(t
.param RP=100 R=5
.subckt DIV a b R=1 RP=2
R1 a b {R}
.ends
X1 1 0 DIV R=RP
X2 1 0 DIV RP=3 R=RP
X3 1 0 DIV R=R
X4 1 0 DIV R={RP*R}
)",
                                    "test.cir");
    EXPECT_EQ(n.find("X1.R1")->value, 100.0);
    EXPECT_EQ(n.find("X2.R1")->value, 100.0);
    EXPECT_EQ(n.find("X3.R1")->value, 5.0);
    EXPECT_EQ(n.find("X4.R1")->value, 500.0);
}

// A logarithmic sweep over 600 decades: fstop / fstart overflows, the count
// and the frequencies do not.
TEST(NetlistBounds, AcSweepOverEveryDecadeIsCounted) {
    const Netlist n = parse_netlist("t\nV1 1 0 1\n.ac dec 1000 1e-300 1e300\n.ac oct 10 1e-300 1e300\n", "test.cir");
    EXPECT_EQ(n.analyses[0].points_to_run(), 600'001u);
    EXPECT_EQ(n.analyses[1].points_to_run(), 19'932u);
    // And they run, to the last decade.
    const Simulation run = simulate("t\nV1 1 0 AC 1\nR1 1 0 1\n.ac dec 1 1e-300 1e300\n");
    const ResultTable& t = run.table("ac");
    ASSERT_EQ(t.rows.size(), 601u);
    EXPECT_NEAR(t.rows.back()[0] / 1e300, 1.0, 1e-12);
}

// Every .model is checked against the plug-in the devices load, one that no
// device takes too, with its imports named as seen from the top level.
TEST(NetlistBounds, EveryModelIsChecked) {
    const std::string fake = HOSTSIM_FAKE_DEVICE;
    const std::string device = "t\nV1 1 0 1\nD1 1 0 R=1k\n";
    const Refusal cases[] = {
        {device + ".model DM D(TAU=1u)\n.op\n", "test.cir:4: ", ".model DM: the device has no parameter 'TAU'"},
        {device + ".subckt S a\n.model DS D(R=1x)\nR1 a 0 1\n.ends\nX1 1 S\nX2 1 S\n.op\n", "test.cir:5: ",
         ".model DS: R=1x: bad number for the device"},
        {device + ".subckt S a\n.model DS D(PROBE=V(b))\nR1 a 0 1\n.ends\nX1 1 S\n.op\n", "test.cir:5: ",
         ".model DS: PROBE=V(x1.b): there is no node 'x1.b'"},
        {"t\nV1 1 0 1\nR1 1 0 1\n.model SX SW(RON=1 RSER=2)\n.op\n", "test.cir:4: ",
         ".model SX: a switch has no parameter 'RSER'"},
    };
    for (const Refusal& c : cases) expect_refusal(c, error_of(c.text, fake));
    EXPECT_EQ(error_of(device + ".subckt S a\n.model DS D(PROBE=V(b))\nR1 a b 1\nR2 b 0 1\n.ends\nX1 1 S\n.op\n", fake), "");
}

#ifdef HOSTSIM_REAL_PLUGIN
// An ambient the device's equations cannot hold (they are not numbers, so
// the solver finds no column to blame) fails at the line of the analysis.
TEST(NetlistBounds, EquationsThatAreNoNumbersNameTheAnalysis) {
    const std::string message = error_of("t\nV1 a 0 1\nR1 a k 1\nD1 k 0\n.temp 1e300\n.op\n", HOSTSIM_REAL_PLUGIN);
    EXPECT_EQ(message, "test.cir:6: DC operating point: singular matrix");
}
#endif

// How far the resident memory grows, in MiB (at most 254), while `run` runs
// in a child process: the child starts from the memory it has, whatever the
// tests before it left behind.  -1 when `run` throws.
int resident_growth_mib(const std::function<void()>& run) {
    const pid_t child = fork();
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        try {
            run();
        } catch (...) {
            _exit(255);
        }
        getrusage(RUSAGE_SELF, &after);
        _exit(static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 254)));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Netlist files in a folder of the test's own.
class NetlistFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hostsim-bounds-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    static std::string error_of_file(const std::string& file) {
        return message_of([&] { read_netlist_file(file); });
    }
    fs::path dir_;
};

// The netlist itself is read as an included file is: a regular file of at
// most kMaxIncludedBytes, and nothing is read from a device, a pipe or a
// folder (a pipe without a writer would block).
TEST_F(NetlistFiles, TheNetlistIsARegularFileWithinTheLimit) {
    ASSERT_EQ(mkfifo(path("pipe.cir").c_str(), 0600), 0);
    std::ofstream(path("large.cir"), std::ios::binary) << "t\n";
    fs::resize_file(path("large.cir"), kMaxIncludedBytes + 1);
    struct Case {
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"/dev/zero", "cannot open netlist '/dev/zero': there is no such regular file"},
        {path("pipe.cir"), "cannot open netlist '" + path("pipe.cir") + "': there is no such regular file"},
        {dir_.string(), "cannot open netlist '" + dir_.string() + "': there is no such regular file"},
        {path("large.cir"), "netlist '" + path("large.cir") + "' holds more than 16777216 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of_file(c.file), c.reason) << c.file;
    // The limit itself is allowed.
    const std::string title = "t\n.op\nV1 1 0 1\nR1 1 0 1\n*";
    write("limit.cir", title + std::string(kMaxIncludedBytes - title.size(), '*'));
    EXPECT_EQ(error_of_file(path("limit.cir")), "");
}

// Each included file takes what it holds: fifteen small files nested in
// one another hold little memory at any time.
TEST_F(NetlistFiles, IncludedFilesTakeWhatTheyHold) {
    constexpr int kLast = kMaxIncludeDepth - 2;  // d0.inc to d14.inc open with the netlist
    for (int k = 0; k < kLast; ++k) write(fmt::format("d{}.inc", k), fmt::format(".include d{}.inc\n", k + 1));
    write(fmt::format("d{}.inc", kLast), "R1 1 0 1\n");
    write("main.cir", "t\nV1 1 0 1\n.include d0.inc\n.op\n");
    EXPECT_EQ(read_netlist_file(path("main.cir")).elements.size(), 2u);
    const int growth = resident_growth_mib([&] { read_netlist_file(path("main.cir")); });
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 16);
}

}  // namespace
}  // namespace hostsim::test
