// The four analyses and their result tables.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/measure.h"
#include "engine/system.h"
#include "engine/netlist.h"

namespace hostsim {

struct ResultTable {
    std::string analysis;  // "op", "dc", "tran" or "ac"
    std::vector<std::string> columns;
    // Every row; when the rows went to a RowSink, only the last one.
    std::vector<std::vector<double>> rows;
    std::uint64_t row_count = 0;  // rows computed, streamed or kept
    // What the netlist's .meas lines of this kind of analysis read, at every
    // row, kept whether or not the rows went to a RowSink.
    Samples measured;

    // Index of a column by its title; -1 when there is none.
    int column(const std::string& title) const;
    // All values of one column; throws when there is no such column.
    std::vector<double> values(const std::string& title) const;
};

struct RunStatistics {
    std::uint64_t accepted_steps = 0;
    std::uint64_t rejected_steps = 0;
    std::uint64_t newton_iterations = 0;
    std::uint64_t step_requests = 0;  // the device asked for a smaller step
    double smallest_step = 0.0;
    double largest_step = 0.0;
};

// Takes the rows of an analysis as they are computed, so that a long run
// keeps none of them in memory.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The table's analysis and columns are set; no row yet.
    virtual void begin(const ResultTable& table) = 0;
    virtual void row(const std::vector<double>& values) = 0;
};

struct RunOptions {
    enum class AcFormat { Polar, Cartesian, Decibel };
    AcFormat ac_format = AcFormat::Polar;
    // Operating-point file; empty: a temporary file that is removed again.
    std::string op_file;
    // Every file the run writes (CSV, pictures): the operating-point file
    // must not be one of them.
    std::vector<std::string> outputs;
    // Called with the fraction done of a transient run (0..1).
    std::function<void(double)> progress;
    // The .op listing goes here when not null.
    std::ostream* listing = nullptr;
    // Rows go here as they are computed when not null (see ResultTable::rows).
    RowSink* sink = nullptr;
    // Steps a .tran may take; 0: the analysis' own budget (Analysis::step_budget).
    std::uint64_t step_budget = 0;
};

// The most time points a .tran accepts, and so keeps or writes:
// kPointsPerInterval per tstep and per breakpoint (the corners of its
// sources, and tstop), plus kBasePoints.  A tmax far below tstep would
// otherwise fill the memory or the disk long before the step budget is used
// up.
inline constexpr std::uint64_t kPointsPerInterval = 10;
inline constexpr std::uint64_t kBasePoints = 10'000;
std::uint64_t transient_point_bound(const Analysis& analysis, std::size_t breakpoints);

// The probes recorded for an analysis ("op", "dc", "tran", "ac"): those of
// the matching .print/.save lines, else every node voltage and the current
// of every voltage source.
std::vector<Probe> probes_for(const Circuit& circuit, const std::string& analysis);

ResultTable run_analysis(Circuit& circuit, const Analysis& analysis, const RunOptions& options,
                         RunStatistics* statistics = nullptr);

}  // namespace hostsim
