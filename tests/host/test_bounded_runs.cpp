// Runs that once hung or exhausted memory: each ends with an answer or a
// clear error within a bound stated here as a count of steps or points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "helpers.h"

namespace hostsim::test {
namespace {

// A source through 1 Ohm into a large inductance or capacitance, settled at
// the operating point, so the transient has nothing to follow.  Under Gear-2
// the spurious rate of a large constant flux or charge once made every step
// fail Newton's residual test and the step shrink for ever.
TEST(BoundedRuns, SettledStorageElementsFinishInFewSteps) {
    struct Case {
        const char* element;  // between node a and node b
        const char* value;
    };
    const Case cases[] = {{"L1 a b", "1n"}, {"L1 a b", "100m"}, {"L1 a b", "1"}, {"L1 a b", "3"}, {"L1 a b", "1k"},
                          {"C1 a b", "1n"}, {"C1 a b", "100m"}, {"C1 a b", "3"}, {"C1 a b", "1k"}};
    constexpr std::uint64_t kStepBound = 1000;  // accepted and rejected together
    for (const char* method : {"gear", "trap"}) {
        for (const Case& c : cases) {
            const std::string text = std::string("settled\nV1 in 0 11.2\nR1 in a 1\n") + c.element + " " + c.value +
                                     "\nR2 b 0 0.1\nR3 a 0 1meg\n.options method=" + method + "\n.tran 5n 20n\n";
            RunOptions options;
            options.step_budget = kStepBound;
            Simulation run;
            try {
                run = simulate(text, "", options);
            } catch (const SimError& e) {
                ADD_FAILURE() << method << " " << c.element << " " << c.value << ": " << e.what();
                continue;
            }
            const RunStatistics& s = run.stats.front();
            EXPECT_LT(s.accepted_steps + s.rejected_steps, kStepBound) << method << " " << c.element << " " << c.value;
            EXPECT_EQ(run.table("tran").rows.back()[0], 20e-9) << method << " " << c.element << " " << c.value;
            // Nothing moves: the first node keeps its operating-point value.
            const double v_a = run.table("tran").rows.back()[2];
            EXPECT_NEAR(v_a, run.table("tran").rows.front()[2], 1e-9) << method << " " << c.element << " " << c.value;
        }
    }
}

// Analyses too large to run are refused at their line before anything
// runs; none of these allocates more than the netlist.
TEST(BoundedRuns, OversizedAnalysesAreRefusedAtTheirLine) {
    struct Case {
        const char* analysis;
        const char* where;
        const char* reason;
    };
    const Case cases[] = {
        {".ac dec 1000000 1 1e300", "test.cir:5", "at most 1000000 are run"},
        // The largest count allowed passes; the line after it does not.
        {".ac lin 1000000 1 2\n.ac oct 100000 1 1e300", "test.cir:6", ".ac has 99657843 points"},
        {".dc V1 0 1 1e-9", "test.cir:5", "more than 1000000 points"},
        {".tran 1f 1", "test.cir:5", "at most 1e+07 steps of tstep"},
        {".tran 1n 1m 0 1e-300", "test.cir:5", "lies below the minimum step 1e-14 s"},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("big\nV1 in 0 1\nR1 in 0 1k\nC1 in 0 1n\n") + c.analysis + "\n";
        const std::string message = error_of(text);
        EXPECT_NE(message.find(c.where), std::string::npos) << c.analysis << " -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.analysis << " -> " << message;
    }
    // The largest sizes allowed are counted, not run, here.
    const Netlist n = parse_netlist("t\nV1 in 0 1\n.ac dec 100000 1 1e9\n.tran 1n 10m\n", "test.cir");
    EXPECT_EQ(n.analyses[0].points_to_run(), 900001u);
    EXPECT_EQ(n.analyses[1].step_budget(), kBaseSteps + kStepsPerInterval * 10'000'000u);
}

// A transient that uses up its steps stops with the time it reached.
TEST(BoundedRuns, TransientOutOfStepsNamesTheTimeReached) {
    const char* text = "rc\nV1 in 0 PULSE(0 1 0 1n 1n 1u 2u)\nR1 in out 1k\nC1 out 0 1n\n.tran 10n 10u\n";
    RunOptions options;
    options.step_budget = 40;
    try {
        simulate(text, "", options);
        ADD_FAILURE() << "the run ended within 40 steps";
    } catch (const SimError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("test.cir:5: transient analysis stopped at t = "), std::string::npos) << message;
        EXPECT_NE(message.find("budget of 40 steps"), std::string::npos) << message;
    }
}

struct CountingSink final : RowSink {
    std::size_t columns = 0;
    std::uint64_t rows = 0;
    double last_time = -1.0;
    void begin(const ResultTable& table) override { columns = table.columns.size(); }
    void row(const std::vector<double>& values) override {
        EXPECT_EQ(values.size(), columns);
        ++rows;
        last_time = values[0];
    }
};

// A tmax at the minimum step would take 1e11 steps over this .tran; it
// stops at its bound of 10000 + 10 x (1000 tsteps + 1 breakpoint) accepted
// points, whether the rows are kept or streamed, long before its budget of
// 60000 steps.
TEST(BoundedRuns, TransientStopsAtItsBoundOfPoints) {
    const char* text = "rc\nV1 in 0 1\nR1 in out 1k\nC1 out 0 1n\n.tran 1n 1u 0 1e-17\n";
    constexpr std::uint64_t kBound = 20'010;
    for (const bool streamed : {false, true}) {
        CountingSink sink;
        RunOptions options;
        if (streamed) options.sink = &sink;
        try {
            simulate(text, "", options);
            ADD_FAILURE() << "the run ended";
        } catch (const SimError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("test.cir:5: transient analysis stopped at t = "), std::string::npos) << message;
            EXPECT_NE(message.find("it has accepted 20010 time points"), std::string::npos) << message;
        }
        if (streamed) {
            EXPECT_EQ(sink.rows, kBound + 1);  // and the point at time 0
        }
    }
}

// Rows that go to a sink are not kept: the table holds the last one only.
TEST(BoundedRuns, StreamedRowsAreNotKept) {
    struct Case {
        const char* analysis;
        std::uint64_t at_least;  // rows expected
    };
    const Case cases[] = {{".tran 10n 20u", 2000}, {".dc V1 0 1 1m", 1001}, {".ac dec 100 1 1meg", 601}};
    for (const Case& c : cases) {
        const std::string text = std::string("rc\nV1 in 0 PULSE(0 1 0 1n 1n 5u 10u) AC 1\nR1 in out 1k\nC1 out 0 1n\n") +
                                 c.analysis + "\n";
        CountingSink sink;
        RunOptions options;
        options.sink = &sink;
        const Simulation run = simulate(text, "", options);
        const ResultTable& t = run.tables.front();
        EXPECT_GE(sink.rows, c.at_least) << c.analysis;
        EXPECT_EQ(t.row_count, sink.rows) << c.analysis;
        ASSERT_EQ(t.rows.size(), 1u) << c.analysis;
        EXPECT_EQ(t.rows.back()[0], sink.last_time) << c.analysis;
    }
}

}  // namespace
}  // namespace hostsim::test
