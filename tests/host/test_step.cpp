// .step sweeps and .dc TEMP: every run of a sweep equals a run of its own
// with the stepped value written in, whatever the number of threads, and
// the temperature sweeps equal runs with TEMPAMB set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/stepping.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

namespace fs = std::filesystem;

// A divider with the load RL and the .step line `step` (empty: none).
std::string divider(const std::string& load, const std::string& step = ".step param rl list 1k 3k 9k") {
    // The load is an argument, so fmt inserts "{rl}" as it stands and the netlist parser sees the
    // braces; a brace written in this raw string itself would have to be doubled. An empty step
    // leaves a blank line.
    return fmt::format(R"(divider
.param rl=1k
V1 in 0 PULSE(0 10 1u 1u 1u 5u 20u)
R1 in out 1k
RL out 0 {}
C1 out 0 1n
{}
.tran 0.5u 20u
.dc V1 0 10 2.5
.print tran V(out) I(V1)
)",
                       load, step);
}

// Gives a test its own directory, because run_steps takes the path of a netlist file rather than
// its text.
class Step : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time in separate
        // processes out of one another's files.
        dir_ = fs::temp_directory_path() / fmt::format("hostsim-step-{}-{}", getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    // gtest calls this even after a SetUp that skipped; dir_ is then still empty and remove_all
    // finds nothing to remove.
    void TearDown() override { fs::remove_all(dir_); }

    // Every run of the netlist's .step lines on `threads` threads.
    std::vector<StepRun> run(const std::string& text, unsigned threads, const std::string& plugin = "") {
        const std::string path = (dir_ / "steps.cir").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before read_netlist_file opens it.
        std::ofstream(path) << text;
        const std::vector<StepPoint> points = step_points(read_netlist_file(path));
        std::vector<StepRun> runs;
        run_steps({path, plugin, {}, threads}, points, [&](std::size_t k, StepRun& r) {
            // k must equal the number of runs collected so far, so a run delivered out of order,
            // twice or not at all shows up here. The vector has no lock: the callbacks must not
            // overlap.
            EXPECT_EQ(k, runs.size());
            runs.push_back(std::move(r));
        });
        return runs;
    }

    fs::path dir_;
};

TEST_F(Step, EachRunEqualsARunWithItsValueWrittenIn) {
    const std::vector<StepRun> runs = run(divider("{rl}"), 4);
    const char* loads[] = {"1k", "3k", "9k"};
    ASSERT_EQ(runs.size(), std::size(loads));
    for (std::size_t k = 0; k < runs.size(); ++k) {
        // The reference run has the load as a literal and no .step line. Its tables are compared
        // without a tolerance, so the sweep must reproduce the same doubles.
        const Simulation single = simulate(divider(loads[k], ""));
        ASSERT_EQ(runs[k].results.analyses.size(), single.tables.size());
        for (std::size_t a = 0; a < single.tables.size(); ++a) {
            EXPECT_EQ(runs[k].results.analyses[a].table.columns, single.tables[a].columns);
            EXPECT_EQ(runs[k].results.analyses[a].table.rows, single.tables[a].rows) << loads[k] << " " << single.tables[a].analysis;
        }
    }
    // The load matters: the runs differ.
    EXPECT_NE(runs[0].results.analyses[1].table.rows, runs[1].results.analyses[1].table.rows);
}

TEST_F(Step, NestedLinesRunTheProductTheFirstChangingSlowest) {
    // Three forms of the line: a list (1, 2), one point per decade (1, 10, 100) and one per octave
    // (1, 2, 4), which makes 2 * 3 * 3 = 18 points. The word param may be left out, as for c.
    const Netlist n = parse_netlist("t\nV1 a 0 1\nR1 a 0 {r}\n.step param r list 1 2\n.step dec c 1 100 1\n"
                                    ".step oct param t2 1 4 1\n.op\n",
                                    "t.cir");
    std::vector<std::string> labels;
    for (const StepPoint& p : step_points(n)) labels.push_back(step_label(p));
    const std::vector<std::string> expected = {
        "r=1 c=1 t2=1",   "r=1 c=1 t2=2",   "r=1 c=1 t2=4",   "r=1 c=10 t2=1",  "r=1 c=10 t2=2",  "r=1 c=10 t2=4",
        "r=1 c=100 t2=1", "r=1 c=100 t2=2", "r=1 c=100 t2=4", "r=2 c=1 t2=1",   "r=2 c=1 t2=2",   "r=2 c=1 t2=4",
        "r=2 c=10 t2=1",  "r=2 c=10 t2=2",  "r=2 c=10 t2=4",  "r=2 c=100 t2=1", "r=2 c=100 t2=2", "r=2 c=100 t2=4",
    };
    EXPECT_EQ(labels, expected);
    // A falling range takes a negative step and includes its stop: 10, 7, 4, 1.
    const Netlist range = parse_netlist("t\nV1 a 0 1\nR1 a 0 1\n.step param r 10 1 -3\n.op\n", "t.cir");
    EXPECT_EQ(range.steps.at(0).values, (std::vector<double>{10, 7, 4, 1}));
}

TEST_F(Step, TheStepColumnsLeadEveryRow) {
    // Two lists of one value make a single point, r=5 with temp=25, whose values must precede both
    // rows in the order of the .step lines.
    const Netlist n = parse_netlist("t\nV1 a 0 1\nR1 a 0 1\n.step param r list 5\n.step temp list 25\n.op\n", "t.cir");
    ResultTable table;
    table.analysis = "dc";
    table.columns = {"V1", "V(a)"};
    table.rows = {{0.5, 1.5}, {1.0, 2.0}};
    const ResultTable wide = with_step_columns(table, step_points(n).at(0));
    EXPECT_EQ(wide.columns, (std::vector<std::string>{"r", "temp", "V1", "V(a)"}));
    EXPECT_EQ(wide.rows, (std::vector<std::vector<double>>{{5, 25, 0.5, 1.5}, {5, 25, 1.0, 2.0}}));
}

TEST_F(Step, TheSameResultsOnOneThreadAndOnMany) {
    // 100 to 2k in steps of 100 gives 20 runs, more than the 8 threads, so threads have to take
    // further runs while the order of delivery still holds.
    const std::string text = divider("{rl}", ".step param rl 100 2k 100");
    const std::vector<StepRun> one = run(text, 1), many = run(text, 8);
    ASSERT_EQ(one.size(), 20u);
    ASSERT_EQ(many.size(), one.size());
    for (std::size_t k = 0; k < one.size(); ++k) {
        for (std::size_t a = 0; a < one[k].results.analyses.size(); ++a) {
            EXPECT_EQ(one[k].results.analyses[a].table.rows, many[k].results.analyses[a].table.rows);
        }
    }
}

// The run that fails is reported in its turn: those before it are
// delivered, none after it.
TEST_F(Step, AFailedRunEndsTheSweepInItsTurn) {
    // The gain 1/(r-3) divides by zero at the third value alone, index 2. The values 4 to 8 would
    // succeed, so their absence from delivered shows that the sweep ended there.
    const std::string text = "t\nV1 a 0 1\nR1 a b 1\nRX b 0 {r}\nE1 c 0 b 0 {1/(r-3)}\nRC c 0 1\n"
                             ".step param r list 1 2 3 4 5 6 7 8\n.op\n";
    std::vector<std::size_t> delivered;
    const std::string path = (dir_ / "fails.cir").string();
    std::ofstream(path) << text;
    const std::vector<StepPoint> points = step_points(read_netlist_file(path));
    try {
        run_steps({path, "", {}, 4}, points, [&](std::size_t k, StepRun&) { delivered.push_back(k); });
        // Reached only when run_steps returns without throwing; without it a sweep that missed the
        // error could pass the checks in the handler by never entering it.
        ADD_FAILURE() << "the run at r=3 did not fail";
    } catch (const SimError& e) {
        EXPECT_NE(std::string(e.what()).find("fails.cir:5: bad expression '1/(r-3)': division by zero"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("(at r=3)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(delivered, (std::vector<std::size_t>{0, 1}));
}

TEST(StepErrors, RefusedAtTheirLine) {
    // The limit applies to the product of the lines: 100 values times 101 are 10100 runs, reported
    // at the second line, which takes the product past 10000. A single line can pass it too: 300
    // decades at 1000 points each.
    const ErrorCase cases[] = {
        {"t\nR1 a 0 1\n.step param a 1 100 1\n.step param b 1 101 1\n.op\n", "test.cir:4", "more than 10000 runs"},
        {"t\nR1 a 0 1\n.step param a list 1 2\n.step dec b 1 1e300 1000\n.op\n", "test.cir:4", "more than 10000 runs"},
        {"t\nR1 a 0 1\n.step temp list 20 -300\n.op\n", "test.cir:3", "-300 lies below -273.15"},
        {"t\nR1 a 0 1\n.step param a list 1\n.step a 1 2 1\n.op\n", "test.cir:4", ".step a given twice (first at test.cir:3)"},
        {"t\nR1 a 0 1\n.step param a 1 2 -1\n.op\n", "test.cir:3", "lead from start to stop"},
        {"t\nR1 a 0 1\n.step dec a list 1 2\n.op\n", "test.cir:3", ".step needs"},
        {"t\nR1 a 0 1\n.step oct a 0 2 1\n.op\n", "test.cir:3", "0 < start <= stop"},
        {"t\nR1 a 0 1\n.step param\n.op\n", "test.cir:3", ".step needs"},
        {"t\nR1 a 0 1\n.step param 1a list 1\n.op\n", "test.cir:3", "bad name '1a'"},
        {"t\nV1 a 0 1\nR1 a 0 1\n.dc temp -300 20 10\n", "test.cir:4", ".dc TEMP: -300 lies below -273.15"},
    };
    expect_errors(cases);
}

// A diode at 0.7 V: its current doubles about every 10 K, so every
// temperature gives another row.
std::string diode_at(const std::string& temperature_lines) {
    // D1 follows the ambient under test while D2 stays at its own 80. The inserted lines must end
    // in a newline, since .print follows them directly.
    return fmt::format("diode\nV1 a 0 0.7\nD1 a 0\nD2 a 0 TEMPAMB=80\n{}.print op I(V1) D1:TEMP_JNCT\n"
                       ".print dc I(V1) D1:TEMP_JNCT\n",
                       temperature_lines);
}

class StepTemperature : public Step {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function, so the directory is not created, and gtest then
        // leaves out the test body.
        if (kRealPlugin.empty()) GTEST_SKIP() << "the plug-in is not part of this build";
        Step::SetUp();
    }
    // The row of an .op with every device that sets no TEMPAMB at `celsius`.
    std::vector<double> op_at(const char* celsius) {
        return simulate(diode_at(fmt::format(".temp {}\n.op\n", celsius)), kRealPlugin).table("op").rows.at(0);
    }
};

TEST_F(StepTemperature, StepTempEqualsRunsAtThatAmbient) {
    // The .temp 30 line is there to be overridden: the expected rows come from runs at -40, 25 and
    // 150, and 30 must not show in them.
    const std::vector<StepRun> runs = run(diode_at(".temp 30\n.step temp list -40 25 150\n.op\n"), 3, kRealPlugin);
    const char* temperatures[] = {"-40", "25", "150"};
    ASSERT_EQ(runs.size(), 3u);
    for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].results.analyses.at(0).table.rows.at(0), op_at(temperatures[k]));
    EXPECT_NE(runs[0].results.analyses[0].table.rows, runs[1].results.analyses[0].table.rows);
}

TEST_F(StepTemperature, DcTempEqualsOperatingPointsAtThatAmbient) {
    // From -40 in steps of 95 the sweep visits -40, 55 and 150.
    const ResultTable sweep = simulate(diode_at(".dc TEMP -40 150 95\n"), kRealPlugin).table("dc");
    const char* temperatures[] = {"-40", "55", "150"};
    ASSERT_EQ(sweep.rows.size(), 3u);
    EXPECT_EQ(sweep.columns.front(), "TEMP");
    for (std::size_t k = 0; k < sweep.rows.size(); ++k) {
        std::vector<double> row = op_at(temperatures[k]);
        // The first column of a .dc row is the swept temperature, so the operating point's first
        // value is replaced by it before whole rows are compared.
        row.front() = std::stod(temperatures[k]);
        EXPECT_EQ(sweep.rows[k], row);
    }
}

// A device's own TEMPAMB, on its line or in its .model, is kept.
TEST_F(StepTemperature, DevicesWithTheirOwnAmbientKeepIt) {
    // D1 takes 90 from its model, D2 takes 80 from its line and D3 sets nothing. The rows read
    // TEMP, D1, D2, D3, so between 10 and 20 only the first and last entries move.
    const std::string text = "own\n.model HOT D(TEMPAMB=90)\nV1 a 0 0.7\nD1 a 0 HOT\nD2 a 0 TEMPAMB=80\nD3 a 0\n"
                             ".dc temp 10 20 10\n.print dc D1:TEMP_JNCT D2:TEMP_JNCT D3:TEMP_JNCT\n";
    const ResultTable sweep = simulate(text, kRealPlugin).table("dc");
    EXPECT_EQ(sweep.rows, (std::vector<std::vector<double>>{{10, 90, 80, 10}, {20, 90, 80, 20}}));
}

}  // namespace
}  // namespace hostsim::test
