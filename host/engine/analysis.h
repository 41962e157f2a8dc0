// The four analyses and their result tables.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/system.h"
#include "engine/netlist.h"

namespace hostsim {

struct ResultTable {
    std::string analysis;  // "op", "dc", "tran" or "ac"
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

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

struct RunOptions {
    enum class AcFormat { Polar, Cartesian, Decibel };
    AcFormat ac_format = AcFormat::Polar;
    // Operating-point file; empty: a temporary file that is removed again.
    std::string op_file;
    // Called with the fraction done of a transient run (0..1).
    std::function<void(double)> progress;
    // The .op listing goes here when not null.
    std::ostream* listing = nullptr;
};

// The probes recorded for an analysis ("op", "dc", "tran", "ac"): those of
// the matching .print/.save lines, else every node voltage and the current
// of every voltage source.
std::vector<Probe> probes_for(const Circuit& circuit, const std::string& analysis);

ResultTable run_analysis(Circuit& circuit, const Analysis& analysis, const RunOptions& options,
                         RunStatistics* statistics = nullptr);

}  // namespace hostsim
