/*
 * Turns a source's waveform, DC value or sweep value into its part of the circuit equations. A
 * voltage source adds a branch current and a row that fixes the voltage across it; a current
 * source only adds known currents to its two nodes. Both loads take their value from the shared
 * base, which scales it and keeps the last evaluation of the time function.
 */
#include "engine/elements/source.h"

namespace hostsim {

Source::Source(const Element& element, int a, int b, Family family, double tstep, double tstop)
    : TwoTerminal(element, a, b), function_(element.source, tstep, tstop), family_(family) {}

double Source::value(double time) const {
    // A sweep value wins over everything else, even in a transient.
    if (sweep_) return *sweep_;
    if (family_ == Family::Dc) return function_.dc();
    return function_.at(time);
}

double Source::present_value(double time) {
    // These two cases bypass the kept value, so a new sweep value takes effect at the next load.
    if (sweep_ || family_ == Family::Dc) return value(time);
    // No time equals the initial NaN, so the first call evaluates.
    if (!(time == kept_time_)) {
        kept_value_ = function_.at(time);
        kept_time_ = time;
    }
    return kept_value_;
}

void VoltageSource::add_unknowns(std::vector<Unknown>& unknowns) {
    branch_ = add_branch_current(unknowns, element_);
}

void VoltageSource::reserve(SparsePattern& pattern) const { BranchSlots::reserve(pattern, a_, b_, branch_); }
void VoltageSource::bind(const SparsePattern& pattern) { incidence_.bind(pattern, a_, b_, branch_); }

PluginInstance::StepRequest VoltageSource::load(Assembly& assembly) {
    assembly.add_current(a_, b_, assembly.value(branch_));
    assembly.add_incidence(incidence_);
    assembly.add_residual(branch_, assembly.across(a_, b_));
    // Only the source's value is scaled: at a scale of 0.5 a 10 V source holds 5 V.
    assembly.add_residual(branch_, -value_at_point(assembly.point()));
    return {};
}

void VoltageSource::load_ac(AcAssembly& assembly) {
    assembly.add_incidence(incidence_);
    assembly.add_rhs(branch_, ac_stimulus(element_.source));
}

double VoltageSource::current(const std::vector<double>& x, double) const { return x[static_cast<std::size_t>(branch_)]; }

std::complex<double> VoltageSource::current_ac(const std::vector<std::complex<double>>& x) const {
    return x[static_cast<std::size_t>(branch_)];
}

PluginInstance::StepRequest CurrentSource::load(Assembly& assembly) {
    // The current depends on no unknown, so there is no Jacobian entry to add.
    assembly.add_current(a_, b_, value_at_point(assembly.point()));
    return {};
}

void CurrentSource::load_ac(AcAssembly& assembly) {
    const std::complex<double> stimulus = ac_stimulus(element_.source);
    // On the right-hand side a current that leaves the first node counts negative.
    assembly.add_rhs(a_, -stimulus);
    assembly.add_rhs(b_, stimulus);
}

// Takes the value at full scale, since `value` knows nothing of source stepping.
double CurrentSource::current(const std::vector<double>&, double time) const { return value(time); }

std::complex<double> CurrentSource::current_ac(const std::vector<std::complex<double>>&) const {
    return ac_stimulus(element_.source);
}

}  // namespace hostsim
