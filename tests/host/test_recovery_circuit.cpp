// The fitted reverse-recovery waveform through hostsim: the recovery example
// (TYPE_DYN=2) runs its phases, carries about the stored charge, and the
// device's requests for smaller steps near the junction's zero crossing
// shape the accepted time points without stopping the run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "helpers.h"

#ifdef HOSTSIM_REAL_PLUGIN

namespace hostsim::test {
namespace {

constexpr double kStop = 6e-6;  // .tran 5n 6u

// The example with the outputs these tests read.
Simulation recovery_example(RunStatistics* stats = nullptr) {
    std::ifstream in(std::string(HOSTSIM_EXAMPLES_DIR) + "/reverse_recovery.cir");
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind(".print", 0) == 0) {
            line = ".print tran D1:I D1:I_RR D1:QRREC D1:QDIFF D1:TRACE2 D1:TRACE3 D1:TRACE4";
        }
        text += line + "\n";
    }
    Simulation run = simulate(text, HOSTSIM_REAL_PLUGIN);
    if (stats != nullptr) *stats = run.stats.at(0);
    return run;
}

struct Columns {
    std::size_t i, irr, qrrec, qdiff, sine, cosine, tail;
    explicit Columns(const ResultTable& t)
        : i(col(t, "D1:I")), irr(col(t, "D1:I_RR")), qrrec(col(t, "D1:QRREC")), qdiff(col(t, "D1:QDIFF")),
          sine(col(t, "D1:TRACE2")), cosine(col(t, "D1:TRACE3")), tail(col(t, "D1:TRACE4")) {}
    static std::size_t col(const ResultTable& t, const char* name) { return static_cast<std::size_t>(t.column(name)); }
};

TEST(RecoveryCircuit, TheFittedWaveformRunsItsPhasesAndCarriesTheStoredCharge) {
    const Simulation run = recovery_example();
    const ResultTable& t = run.table("tran");
    const Columns c(t);
    ASSERT_DOUBLE_EQ(t.rows.back()[0], kStop);

    // The phases in their order: sine rise, cosine fall, exponential decay,
    // parabolic tail, end, as the diagnostics show them point by point.
    std::vector<int> phases;
    for (const auto& row : t.rows) {
        int phase = 0;
        if (row[c.tail] == 1.0) phase = 4;
        else if (row[c.tail] == 2.0) phase = 3;
        else if (row[c.cosine] == 1.0) phase = 2;
        else if (row[c.sine] == 1.0) phase = 1;
        if (row[c.irr] == 0.0) phase = 0;
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    EXPECT_EQ(phases, (std::vector<int>{0, 1, 2, 3, 4, 0}));

    // The stored charge at the recovery start: the diffusion charge where
    // the device current first turns negative.
    std::size_t start = 0;
    while (start < t.rows.size() && t.rows[start][c.i] >= 0.0) ++start;
    ASSERT_LT(start, t.rows.size());
    const double stored = t.rows[start][c.qdiff];
    double carried = 0.0, peak_source = 0.0, lowest_current = 0.0;
    for (const auto& row : t.rows) {
        carried = std::max(carried, row[c.qrrec]);
        peak_source = std::min(peak_source, row[c.irr]);
        lowest_current = std::min(lowest_current, row[c.i]);
    }
    std::printf("stored %.4g C, carried %.4g C (%.3g), source peak %.4g A, current peak %.4g A\n", stored, carried,
                carried / stored - 1.0, peak_source, lowest_current);
    EXPECT_GT(stored, 1e-6);
    // The charge the recovery carries is the ramp the circuit drives before
    // the shaped start plus the fitted phases after it.  The shaped start
    // anchors the waveform at the present current (its peak at I / BETA) and
    // lifts it by 2 % on entering the sine rise, rather than at the fitted
    // peak; a start later than the fit's rise start therefore carries more
    // than the stored charge.  Here about a tenth more.
    EXPECT_NEAR(carried, stored, 0.15 * stored);
    // The source carries most of the reverse current at its peak.
    EXPECT_LT(peak_source, 0.8 * lowest_current);
    // Once the tail has ended the source is off.  The current left is the
    // blocking junction's, slightly negative: a recovery starts again without
    // a stored charge, its fit fails, and the recovery charge counts only that
    // leakage.
    EXPECT_EQ(t.rows.back()[c.irr], 0.0);
    EXPECT_LT(t.rows.back()[c.qrrec], 1e-6 * stored);
}

TEST(RecoveryCircuit, StepRequestsNearTheZeroCrossingShapeTheTimePoints) {
    RunStatistics stats;
    const Simulation run = recovery_example(&stats);
    const ResultTable& t = run.table("tran");
    const Columns c(t);
    // hostsim's smallest step for this run: 1e-11 of the stop time.
    const double hmin = kStop * 1e-11;
    EXPECT_GT(stats.step_requests, 10u);
    EXPECT_GE(stats.smallest_step, hmin * (1 - 1e-9));
    ASSERT_DOUBLE_EQ(t.rows.back()[0], kStop);  // the run goes on to the end

    // The junction current crosses zero where the source takes over: the
    // device asks for half the step while the crossing lies within it.
    std::size_t crossing = 0;
    while (crossing < t.rows.size() && t.rows[crossing][c.irr] == 0.0) ++crossing;
    ASSERT_LT(crossing, t.rows.size());
    const double at = t.rows[crossing][0];
    // The smallest accepted step near the crossing, and the steps of the
    // forward conduction well before it.
    double near_crossing = kStop, forward = 0.0;
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        const double step = t.rows[k][0] - t.rows[k - 1][0];
        if (std::fabs(t.rows[k][0] - at) < 5e-9) near_crossing = std::min(near_crossing, step);
        if (t.rows[k][0] > 0.5e-6 && t.rows[k][0] < 1.5e-6) forward = std::max(forward, step);
    }
    std::printf("steps: %.3g s near the crossing at %.6g s, %.3g s in forward conduction, %llu requests\n",
                near_crossing, at, forward, static_cast<unsigned long long>(stats.step_requests));
    EXPECT_LT(near_crossing, 1e-6 * forward);
    EXPECT_NEAR(forward, 5e-9, 1e-15);
}

}  // namespace
}  // namespace hostsim::test

#endif  // HOSTSIM_REAL_PLUGIN
