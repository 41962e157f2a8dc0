// A run of the netlist: its analyses in order, and its measurements taken
// from each analysis as it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/analysis.h"
#include "engine/measure.h"

namespace hostsim {

// "op", "dc", "tran" or "ac", as tables, .print and .meas name the kinds.
const char* kind_name(Analysis::Kind kind);

struct AnalysisResult {
    ResultTable table;
    RunStatistics stats;
};

struct NetlistRun {
    std::vector<AnalysisResult> analyses;  // in netlist order
    // Each analysis' measurements in netlist order, the analyses in theirs;
    // then those whose kind of analysis the netlist does not run, failed.
    std::vector<MeasureResult> measurements;

    bool any_failed() const;
};

struct RunHooks {
    // The sink of analysis k's rows, asked as it starts (null keeps the rows
    // in its table); without it every analysis takes RunOptions::sink.
    std::function<RowSink*(std::size_t k)> sink;
    // Called as analysis k ends, with its measurements taken.
    std::function<void(std::size_t k, const AnalysisResult&)> done;
};

// Runs every analysis of the circuit's netlist in order and takes the
// measurements of each as it ends.  Throws SimError when an analysis fails.
NetlistRun run_netlist(Circuit& circuit, RunOptions options, const RunHooks& hooks = {});

}  // namespace hostsim
