// The coupling K of two inductors: the mutual inductance M = k sqrt(L1 L2)
// adds M di2/dt to the voltage of the first and M di1/dt to that of the
// second, the dot on each inductor's first node.  Each mutual flux, M i2
// and M i1, is a dynamic quantity of its own.
#pragma once

#include "engine/elements/element.h"

namespace hostsim {

class Coupling final : public ElementModel {
public:
    explicit Coupling(const Element& element) : element_(element) {}
    void link(const ElementLookup& find) override;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    void add_dynamics(DynamicQuantities& dynamics, const Options& o) override;

private:
    // Per inductor: its branch and the slot of (its branch, the other's).
    struct Side {
        int branch = -1;
        int slot = -1;
    };
    const Element& element_;
    double mutual_ = 0.0;
    Side sides_[2];
};

}  // namespace hostsim
