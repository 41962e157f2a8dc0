// Shared helpers of the hostsim tests: run a netlist given as text and get
// its result tables back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/netlist.h"
#include "engine/plugin.h"

namespace hostsim::test {

struct Simulation {
    std::unique_ptr<Netlist> netlist;
    std::unique_ptr<PluginLibrary> plugin;
    std::unique_ptr<Circuit> circuit;
    std::vector<ResultTable> tables;
    std::vector<RunStatistics> stats;

    const ResultTable& table(const std::string& analysis) const;
};

// Parses and runs every analysis; `plugin_path` empty: no plug-in.
Simulation simulate(const std::string& text, const std::string& plugin_path = "", RunOptions options = {});

// The message of the SimError that running the text throws, or "" if none.
std::string error_of(const std::string& text, const std::string& plugin_path = "");

// Linear interpolation of column `y` at abscissa `x` in the table.
double sample(const ResultTable& t, const std::string& y, double x);

}  // namespace hostsim::test
