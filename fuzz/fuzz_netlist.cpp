// libFuzzer target for the netlist reader: any text either reads into a
// netlist or fails with a SimError; a netlist that reads is built into a
// circuit, and small ones without devices are solved at their DC point, so
// the checks behind the reader (topology, singular matrices) see the input
// as well.  Anything else that escapes, and every crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/netlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const hostsim::Netlist netlist = hostsim::parse_netlist(text, "fuzz.cir");
        bool has_device = false;
        for (const auto& e : netlist.elements) has_device = has_device || e.type == 'D';
        if (has_device) return 0;  // devices need a plug-in
        hostsim::Circuit circuit(netlist, nullptr);
        if (netlist.elements.size() <= 32) {
            hostsim::Analysis op;
            op.kind = hostsim::Analysis::Kind::Op;
            hostsim::run_analysis(circuit, op, hostsim::RunOptions{});
        }
    } catch (const hostsim::SimError&) {
        // A clear error for bad input is the expected outcome.
    }
    return 0;
}
