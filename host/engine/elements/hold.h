// The .ic nodes during a transient's operating point: each node tied to its
// value through a conductance far above any other in a circuit, as ngspice
// holds them.  It loads only while it is holding.
#pragma once

#include <vector>

#include "engine/elements/element.h"

namespace hostsim {

class NodeHold final : public DiagonalConductance {
public:
    // values[k] is the voltage of nodes[k].
    NodeHold(std::vector<int> nodes, std::vector<double> values)
        : DiagonalConductance(std::move(nodes)), values_(std::move(values)) {}

    void hold(bool on) { holding_ = on; }
    PluginInstance::StepRequest load(Assembly& assembly) override;

private:
    std::vector<double> values_;
    bool holding_ = false;
};

}  // namespace hostsim
