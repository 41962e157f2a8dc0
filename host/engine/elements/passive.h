// Resistors, capacitors and inductors.  Each keeps its value (or
// conductance) beside its slots, so that a load touches no netlist data.
#pragma once

#include "engine/elements/element.h"

namespace hostsim {

class Resistor final : public TwoTerminal {
public:
    Resistor(const Element& element, int a, int b) : TwoTerminal(element, a, b), conductance_(1.0 / element.value) {}
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;

private:
    double conductance_;
    PairSlots slots_;
};

// Its charge C v is a dynamic quantity.
class Capacitor final : public TwoTerminal {
public:
    Capacitor(const Element& element, int a, int b) : TwoTerminal(element, a, b), capacitance_(element.value) {}
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    void add_dynamics(DynamicQuantities& dynamics, const Options& o) override;
    void start_dynamics(std::vector<double>& values) const override;

private:
    double capacitance_;
    PairSlots slots_;
};

// A branch current of its own; its flux L i is a dynamic quantity.
class Inductor final : public TwoTerminal {
public:
    Inductor(const Element& element, int a, int b) : TwoTerminal(element, a, b), inductance_(element.value) {}
    void add_unknowns(std::vector<Unknown>& unknowns) override;
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    PluginInstance::StepRequest load(Assembly& assembly) override;
    void load_ac(AcAssembly& assembly) override;
    void add_dynamics(DynamicQuantities& dynamics, const Options& o) override;
    void start_unknowns(std::vector<double>& x) const override;
    double current(const std::vector<double>& x, double time) const override;
    std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const override;
    // The unknown of its branch current, and its inductance.
    int branch() const { return branch_; }
    double inductance() const { return inductance_; }

private:
    double inductance_;
    int branch_ = -1;
    BranchSlots incidence_;
    int self_slot_ = -1;  // (branch, branch)
};

}  // namespace hostsim
