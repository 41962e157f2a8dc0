// Shared helpers of the hostsim tests: run a netlist given as text and get
// its result tables back.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/run.h"

namespace hostsim::test {

// The real plug-in of this build; empty when the build has none.
#ifdef HOSTSIM_REAL_PLUGIN
inline const std::string kRealPlugin = HOSTSIM_REAL_PLUGIN;
#else
inline const std::string kRealPlugin;
#endif

struct Simulation {
    std::unique_ptr<Netlist> netlist;
    std::unique_ptr<PluginLibrary> plugin;
    std::unique_ptr<Circuit> circuit;
    std::vector<ResultTable> tables;
    std::vector<RunStatistics> stats;
    std::vector<MeasureResult> measurements;

    // The measurement of that name; throws when there is none.
    const MeasureResult& measurement(const std::string& name) const;

    const ResultTable& table(const std::string& analysis) const;
};

// A diode with 0.1 Ohm series resistance swept forward through 2 Ohm, from
// below the junction law's crossover current to above an ampere, solved to
// tolerances tight enough for comparisons at 1e-6.
inline constexpr const char* kForwardSweep = R"(forward sweep
V1 in 0 DC 0
R1 in a 2
D1 a 0 RB=0.1 TEMPAMB=23 TEMP0=23
.options reltol=1e-6 vntol=1e-9 abstol=1e-15 gmin=0
.dc V1 0.3 4 0.02
.print dc V(a) D1:I
)";

// Parses and runs every analysis and measurement; `plugin_path` empty: no plug-in.
Simulation simulate(const std::string& text, const std::string& plugin_path = "", RunOptions options = {});

// The message of the SimError that running the text throws, or "" if none.
std::string error_of(const std::string& text, const std::string& plugin_path = "");

// A netlist that is refused: its message names the place and the reason.
struct ErrorCase {
    const char* text;
    const char* where;   // "test.cir:3"
    const char* reason;  // a part of the message
};
// Expects each case's error with its place and reason.
void expect_errors(std::span<const ErrorCase> cases, const std::string& plugin_path = "");

// Linear interpolation of column `y` at abscissa `x` in the table.
double sample(const ResultTable& t, const std::string& y, double x);

}  // namespace hostsim::test
