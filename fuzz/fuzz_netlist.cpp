// libFuzzer target for the netlist reader and the engine behind it: any text
// either reads into a netlist or fails with a SimError; a netlist that reads
// is built into a circuit, with the plug-in this project builds for its
// device lines, and small ones run every analysis they ask for, within
// bounds: few elements and devices, short sweeps, a small step budget for a
// transient.  So the checks behind the reader (topology, singular matrices)
// and the plug-in's calls through hostsim see the input as well.  Anything
// else that escapes, and every crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/run.h"

namespace {

constexpr std::size_t kMostElements = 32;
constexpr std::size_t kMostDevices = 4;
constexpr std::uint64_t kMostPoints = 40;       // of a .dc sweep or an .ac analysis
constexpr std::uint64_t kTransientSteps = 400;  // accepted and rejected

const hostsim::PluginLibrary* g_plugin = nullptr;

std::size_t device_count(const hostsim::Netlist& netlist) {
    std::size_t devices = 0;
    for (const auto& e : netlist.elements) devices += e.type == 'D' ? 1 : 0;
    return devices;
}

bool within_bounds(const hostsim::Netlist& netlist) {
    if (netlist.elements.size() > kMostElements || device_count(netlist) > kMostDevices) return false;
    for (const hostsim::Analysis& a : netlist.analyses) {
        const bool swept = a.kind == hostsim::Analysis::Kind::Dc || a.kind == hostsim::Analysis::Kind::Ac;
        if (swept && a.points_to_run() > kMostPoints) return false;
    }
    return true;
}

// Every analysis of the netlist with its measurements, or the operating
// point when it asks for none.
void run_analyses(hostsim::Circuit& circuit, const hostsim::Netlist& netlist) {
    hostsim::RunOptions options;
    options.step_budget = kTransientSteps;
    if (netlist.analyses.empty()) {
        hostsim::Analysis op;
        op.kind = hostsim::Analysis::Kind::Op;
        hostsim::run_analysis(circuit, op, options);
    }
    hostsim::run_netlist(circuit, options);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The plug-in's messages are the expected outcome of bad parameters.
    hostsim::set_message_sink([](int, const std::string&) {});
    static const hostsim::PluginLibrary plugin(DIODE_FUZZ_PLUGIN);
    g_plugin = &plugin;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const hostsim::Netlist netlist = hostsim::parse_netlist(text, "fuzz.cir");
        hostsim::Circuit circuit(netlist, g_plugin);
        if (within_bounds(netlist)) run_analyses(circuit, netlist);
    } catch (const hostsim::SimError&) {
        // A clear error for bad input is the expected outcome.
    }
    return 0;
}
