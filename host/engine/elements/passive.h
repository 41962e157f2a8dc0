// Resistors, capacitors and inductors.
#pragma once

#include "engine/elements/element.h"

namespace hostsim {

class Resistor final : public TwoTerminal {
public:
    using TwoTerminal::TwoTerminal;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;

private:
    PairSlots slots_;
};

// Its charge C v is a dynamic quantity.
class Capacitor final : public TwoTerminal {
public:
    using TwoTerminal::TwoTerminal;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    int dynamic_count() const override { return 1; }
    DynamicValue dynamic_value(int k, const std::vector<double>& x, const Options& o) const override;

private:
    PairSlots slots_;
};

// A branch current of its own; its flux L i is a dynamic quantity.
class Inductor final : public TwoTerminal {
public:
    using TwoTerminal::TwoTerminal;
    void add_unknowns(std::vector<Unknown>& unknowns) override;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    int dynamic_count() const override { return 1; }
    DynamicValue dynamic_value(int k, const std::vector<double>& x, const Options& o) const override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;

private:
    int branch_ = -1;
    BranchSlots incidence_;
    int self_slot_ = -1;  // (branch, branch)
};

}  // namespace hostsim
