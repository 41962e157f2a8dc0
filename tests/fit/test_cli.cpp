// diode-fit's command line as a user runs it: exit codes, messages, the part
// file that hostsim includes as it is, and the misses a model cannot meet.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "figures.h"

namespace fit {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    // Stays -1 for a run that did not end by a normal exit, which no expected status equals.
    int status = -1;
    std::string out, err;
};

// The whole file as text; a file that cannot be opened gives an empty string, so a later search in
// it fails the test.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test an empty directory of its own, and runs the programs through the shell with
// their output caught in files there.
class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time apart. A directory left
        // under the same name is removed first, as its files would upset the count of files below.
        dir = fs::temp_directory_path() / fmt::format("fit_cli_{}_{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string& args, const std::string& program = FIT_EXECUTABLE) const {
        // The arguments reach the shell unquoted, so a test whose argument holds spaces or
        // parentheses has to quote it itself. Each run overwrites the files out and err of the run
        // before.
        const std::string command = fmt::format("{} {} >{} 2>{}", program, args, (dir / "out").string(), (dir / "err").string());
        const int raw = std::system(command.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out"), slurp(dir / "err")};
    }
    fs::path write(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, so the text is on file
        // before a program is started on it.
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    fs::path dir;
};

// The forward curve of a known part at 25 and 125 C as a datasheet.
std::string forward_datasheet(const Part& part) {
    const Simulator sim(FIT_PLUGIN);
    std::string text = "name = \"KNOWN\"\n";
    const std::vector<double> currents{0.5, 2.0, 10.0};
    for (double tj : {25.0, 125.0}) {
        const auto vf = simulate_forward(sim, part, tj, currents).value();
        // 17 significant digits bring each double back exactly, so the fit sees the simulated
        // voltages without rounding.
        text += fmt::format("[[forward]]\ntj = {}\npoints = [[{}, {:.17g}], [{}, {:.17g}], [{}, {:.17g}]]\n", tj, currents[0],
                            vf[0], currents[1], vf[1], currents[2], vf[2]);
    }
    return text;
}

// Both the source of the datasheet and the reference for the final check, so the fit has a target
// that the model can meet.
Part known_part() {
    Part p;
    p.set(Param::TEMP0, 25);
    p.set(Param::ISAT0, 3e-11);
    p.set(Param::M, 1.5);
    p.set(Param::RB, 0.03);
    p.set(Param::VGAP, 1.12);
    return p;
}

// Leaves out the header comments before the model. Without a ".model" substr throws, so two files
// that both lack it do not pass as equal.
std::string model_lines(const std::string& part_file) { return part_file.substr(part_file.find(".model")); }

TEST_F(Cli, HelpAndBadCommandLines) {
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    EXPECT_NE(help.out.find("1  an error in the input"), std::string::npos);
    // In turn: no output file, zero jobs, an unknown option, no datasheet, and a datasheet
    // together with a SPICE card. Status 2 sets these apart from status 1 for errors in the input.
    for (const char* args : {"sheet.toml", "sheet.toml -o p.lib --jobs 0", "sheet.toml -o p.lib --bogus",
                             "-o p.lib", "sheet.toml -o p.lib --from-spice IS=1n"}) {
        EXPECT_EQ(run(args).status, 2) << args;
    }
}

TEST_F(Cli, InputErrorsExitOneAndLeaveNoPart) {
    const fs::path lib = dir / "p.lib";
    const Outcome missing = run(fmt::format("{} -o {}", (dir / "none.toml").string(), lib.string()));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find((dir / "none.toml").string() + ": cannot be read"), std::string::npos) << missing.err;
    const fs::path bad = write("bad.toml", "[thermal]\nrth_jc = -2\n");
    const Outcome refused = run(fmt::format("{} -o {}", bad.string(), lib.string()));
    EXPECT_EQ(refused.status, 1);
    // The 2 is the line of rth_jc in the text written above.
    EXPECT_NE(refused.err.find(bad.string() + ":2: 'rth_jc' must be above 0"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(lib));
    // The three are out, err and bad.toml.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3) << "a partial file was left";
}

TEST_F(Cli, FittedPartIsIncludedByHostsimAsItIs) {
    const fs::path sheet = write("known.toml", forward_datasheet(known_part()));
    const Outcome one = run(fmt::format("{} -o {} --jobs 1", sheet.string(), (dir / "one.lib").string()));
    ASSERT_EQ(one.status, 0) << one.err;
    const Outcome three = run(fmt::format("{} -o {} --jobs 3", sheet.string(), (dir / "three.lib").string()));
    ASSERT_EQ(three.status, 0) << three.err;
    const std::string part = slurp(dir / "one.lib");
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix.
    EXPECT_EQ(part.rfind("* KNOWN: fitted by diode-fit from", 0), 0u);
    EXPECT_NE(part.find("* vf "), std::string::npos);
    EXPECT_EQ(model_lines(part), model_lines(slurp(dir / "three.lib"))) << "the part depends on --jobs";
    // hostsim reads the file as it is and gives the datasheet's VF.
    write("check.cir", "check\n.include one.lib\nI1 0 a 10\nD1 a 0 KNOWN TEMPAMB=125\n.op\n.print op V(a)\n.end\n");
    // The netlist includes one.lib without a directory and run() does not change the working
    // directory, so hostsim has to look beside the netlist.
    const Outcome check = run(fmt::format("{} -o {}", (dir / "check.cir").string(), (dir / "check.csv").string()), HOSTSIM_EXECUTABLE);
    ASSERT_EQ(check.status, 0) << check.err;
    const std::string csv = slurp(dir / "check.csv");
    // The text after the last comma is the last column of the last row, here V(a); stod stops at
    // the line break.
    const double vf = std::stod(csv.substr(csv.rfind(',') + 1));
    // 10 A at 125 C is one of the fitted points. The tolerance is relative: at 1 V it allows 0.2
    // mV.
    EXPECT_NEAR(vf / forward_closed_form(known_part(), 125, 10.0), 1.0, 2e-4);
}

// The voltage drops from 1.2 V at 1 A to 0.9 V at 10 A, while the model's rises with current. The
// expected message ends before the current, as either point may be the one missed.
TEST_F(Cli, FallingForwardVoltageIsAMissNamedByItsKey) {
    const fs::path sheet = write("falling.toml", "[[forward]]\ntj = 25\npoints = [[1.0, 1.2], [10.0, 0.9]]\n");
    const Outcome r = run(fmt::format("{} -o {}", sheet.string(), (dir / "p.lib").string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missed vf (tj = 25, if = "), std::string::npos) << r.err;
    // Unlike an error in the input, a miss exits with 1 and still leaves a part file.
    EXPECT_TRUE(fs::exists(dir / "p.lib")) << "the best part is written all the same";
}

#ifndef FIT_SANITIZED
TEST_F(Cli, RecoveryAtTwoTemperaturesIsAMiss) {
    // TAU has no temperature law: the charge cannot triple from 25 to 125 C.
    const auto test = [](int tj, const char* qrr) {
        return fmt::format("[[recovery]]\nif = 4\ndidt = 1e7\nvr = 100\ntj = {}\nqrr = {}\n", tj, qrr);
    };
    const fs::path sheet = write("two.toml", test(25, "1e-6") + test(125, "3e-6"));
    const Outcome r = run(fmt::format("{} -o {}", sheet.string(), (dir / "p.lib").string()));
    EXPECT_EQ(r.status, 1);
    // The didt given as 1e7 is printed as 1e+07, and the text stops before the temperature so that
    // a miss at either one passes.
    EXPECT_NE(r.err.find("missed qrr (if = 4, didt = 1e+07, vr = 100, tj = "), std::string::npos) << r.err;
}
#endif

// Converts a card given on the command line, without a datasheet. The scaled N is about 1.70026,
// so M=1.7002 matches its leading digits.
TEST_F(Cli, SpiceCardConvertedWithWhatDoesNotCarryOver) {
    const Outcome r = run(fmt::format("--from-spice \".model D1 D(IS=2n N=1.7 RS=10m CJO=20p VJ=0.8 M=0.4 TT=50n EG=1.12 "
                                  "TNOM=27 BV=600)\" -o {}",
                                  (dir / "s.lib").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string part = slurp(dir / "s.lib");
    // SPICE's N is the ideality (the model's M, scaled by the ratio of the two
    // Boltzmann constants: 1.7 * 8.61733e-5 / 8.616e-5), SPICE's M the grading exponent.
    for (const char* text : {".model D1 D(", "ISAT0=2e-09", "ALPHA_JNCT=0.4", "RB=0.01", "C0_JNCT=2e-11", "DELTA_JNCT=0",
                             "VDIFF_JNCT=0.8", "TAU=5e-08", "VGAP=1.12", "TEMP0=27", "M=1.7002"})
        EXPECT_NE(part.find(text), std::string::npos) << text << " in\n" << part;
    // BV stands on the card and has no counterpart; XTI is not on the card, yet its default is
    // reported as well.
    EXPECT_NE(r.err.find("not carried over: BV=600"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not carried over: XTI (default 3)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fit
