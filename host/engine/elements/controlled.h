// The controlled sources.  Each follows its control x[c] - x[d] times its
// gain: the voltage between two controlling nodes (E, G) or the branch
// current of a voltage source (F, H; d is ground).  E and H set the voltage
// across them and have a branch current of their own, as a voltage source
// has; G and F drive their current from their first node through
// themselves to the second, as a current source does.
#pragma once

#include "engine/elements/element.h"

namespace hostsim {

class ControlledSource : public TwoTerminal {
public:
    // `nodes`: the output pair, then for E and G the controlling pair.
    ControlledSource(const Element& element, const std::vector<int>& nodes);
    // F and H: the controlling voltage source's branch.
    void link(const ElementLookup& find) override;

protected:
    double control(const Assembly& assembly) const { return assembly.across(c_, d_); }

    const double gain_;
    int c_ = -1;
    int d_ = -1;
};

// E and H: v(a) - v(b) = gain (x[c] - x[d]).
class ControlledVoltageSource final : public ControlledSource {
public:
    using ControlledSource::ControlledSource;
    void add_unknowns(std::vector<Unknown>& unknowns) override;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;

private:
    int branch_ = -1;
    BranchSlots incidence_;
    PairSlots control_slots_;  // row: the branch; columns c, d
};

// G and F: the current gain (x[c] - x[d]) from a through the source to b.
class ControlledCurrentSource final : public ControlledSource {
public:
    using ControlledSource::ControlledSource;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;

private:
    PairSlots slots_;  // rows a, b; columns c, d
};

}  // namespace hostsim
