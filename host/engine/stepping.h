// The runs of a .step sweep: every combination of the values of the
// netlist's .step lines, each an independent run of the whole netlist with
// its own circuit and device instances, on threads of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/run.h"

namespace hostsim {

// The device plug-in at `path` when the netlist has a device line, else null.
std::unique_ptr<PluginLibrary> plugin_for(const Netlist& netlist, const std::string& path);

// Every run of the .step lines, the first line's value changing slowest.
std::vector<StepPoint> step_points(const Netlist& netlist);

// "rl=3000 temp=25": the values of one run as its output lines show them.
std::string step_label(const StepPoint& point);

// The stepped names of the point, lower case, as the columns of results
// name them.
std::vector<std::string> step_names(const StepPoint& point);

// The table with one column per stepped name (lower case) in front, holding
// the run's values.
ResultTable with_step_columns(const ResultTable& table, const StepPoint& point);

// What one run produced.
struct StepRun {
    NetlistRun results;  // every row of every analysis kept
    std::vector<std::string> warnings;
    std::string messages;  // the plug-in's, one a line
    std::string listing;  // the .op listing, when the options ask for one
};

struct StepJob {
    std::string netlist_path;
    std::string plugin_path;
    // Shared by every run; its sink and progress are not used, and a listing
    // goes to the run's own.
    RunOptions options;
    unsigned threads = 1;
};

// Runs the netlist at every point on `job.threads` threads and hands each
// run to `deliver`, on the calling thread and in the order of `points`, as
// soon as it and those before it are done.  A run that fails is rethrown
// here in its turn, after the runs before it are delivered; runs after it
// are not started once it has failed.
void run_steps(const StepJob& job, const std::vector<StepPoint>& points,
               const std::function<void(std::size_t, StepRun&)>& deliver);

}  // namespace hostsim
