/*
 * Runs netlist texts on the engine and keeps count of the runs and of those that failed. Each run
 * parses its own netlist and builds its own circuit; the plug-in and the two atomic counters are
 * what runs share.
 */
#include "simulator.h"

#include <filesystem>

#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/netlist.h"

namespace fit {

Simulator::Simulator(const std::string& plugin_path)
    : plugin_(std::make_unique<hostsim::PluginLibrary>(plugin_path)) {
    // Device messages (range reports of a trial part) are no concern of a fit.
    hostsim::set_message_sink([](int, const std::string&) {});
}

std::optional<std::vector<hostsim::ResultTable>> Simulator::run(const std::string& netlist) const {
    // Counted before parsing, so runs() includes the failures.
    ++runs_;
    try {
        hostsim::Netlist parsed = hostsim::parse_netlist(netlist, "fit.cir");
        hostsim::Circuit circuit(parsed, plugin_.get());
        hostsim::RunOptions options;
        options.ac_format = hostsim::RunOptions::AcFormat::Cartesian;
        std::vector<hostsim::ResultTable> tables;
        for (const hostsim::Analysis& analysis : parsed.analyses) tables.push_back(run_analysis(circuit, analysis, options));
        return tables;
    } catch (const hostsim::SimError&) {
        // A netlist that does not parse counts here too, and tables already finished are dropped.
        ++failures_;
        return std::nullopt;
    }
}

std::string default_plugin_path() {
    std::error_code error;
    // If the link cannot be read, self is empty and the result is the relative
    // "../lib/libdiode_udm.so".
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / ".." / "lib" / "libdiode_udm.so").lexically_normal().string();
}

}  // namespace fit
