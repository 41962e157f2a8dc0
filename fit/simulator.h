// Runs a netlist text through hostsim's engine in this process, on the
// calling thread, with the plug-in loaded once for every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/plugin.h"

namespace fit {

class Simulator {
public:
    explicit Simulator(const std::string& plugin_path);  // throws hostsim::SimError

    // Every analysis' table in netlist order, or nothing when the engine
    // cannot solve the circuit (the fit counts that as a large residual).
    std::optional<std::vector<hostsim::ResultTable>> run(const std::string& netlist) const;
    std::uint64_t runs() const { return runs_.load(); }
    std::uint64_t failures() const { return failures_.load(); }

private:
    std::unique_ptr<hostsim::PluginLibrary> plugin_;
    mutable std::atomic<std::uint64_t> runs_{0};
    mutable std::atomic<std::uint64_t> failures_{0};
};

// The default plug-in: ../lib/libdiode_udm.so beside the running executable.
std::string default_plugin_path();

}  // namespace fit
