/*
 * Loads linear conductances, charges and fluxes into the residual and Jacobian, and their
 * admittances or impedances into the AC matrix. Slots come from bind(), which looks up the entries
 * that reserve() put into the pattern. An inductor needs add_unknowns() before either, since its
 * branch number is a row and column there. The first dynamic number must likewise be set before a
 * load with derivatives or a start from initial charges.
 */
#include "engine/elements/passive.h"

namespace hostsim {
void Resistor::reserve(SparsePattern& pattern) const { PairSlots::reserve(pattern, a_, b_); }
void Resistor::bind(const SparsePattern& pattern) { slots_.bind(pattern, a_, b_); }

PluginInstance::StepRequest Resistor::load(Assembly& assembly) {
    assembly.add_current(a_, b_, conductance_ * assembly.across(a_, b_));
    assembly.add_conductance(slots_, conductance_);
    return {};
}

void Resistor::load_ac(AcAssembly& assembly) { assembly.add_admittance(slots_, conductance_); }

double Resistor::current(const std::vector<double>& x, double) const {
    return (value_at(x, a_) - value_at(x, b_)) / element_.value;
}

std::complex<double> Resistor::current_ac(const std::vector<std::complex<double>>& x) const {
    return (value_at(x, a_) - value_at(x, b_)) / element_.value;
}

void Capacitor::reserve(SparsePattern& pattern) const { PairSlots::reserve(pattern, a_, b_); }
void Capacitor::bind(const SparsePattern& pattern) { slots_.bind(pattern, a_, b_); }

PluginInstance::StepRequest Capacitor::load(Assembly& assembly) {
    // Without an integration coefficient there is no charge current, so the capacitor is an open
    // circuit and adds nothing.
    if (!assembly.dynamic()) return {};
    const double charge = capacitance_ * assembly.across(a_, b_);
    assembly.add_current(a_, b_, assembly.rate(first_dynamic_, charge));
    // The derivative of the current by the voltage: 1e-6 F at a coefficient of 1e6 per second
    // loads 1 S.
    assembly.add_conductance(slots_, capacitance_ * assembly.point().coefficient);
    return {};
}

void Capacitor::load_ac(AcAssembly& assembly) {
    assembly.add_admittance(slots_, {0.0, assembly.omega() * capacitance_});
}

// The charge's rate is the current itself.
void Capacitor::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.add(a_, b_, capacitance_, o.abstol, 1.0));
}

void Capacitor::start_dynamics(std::vector<double>& values) const {
    // Without IC= the entry keeps what the caller put there; 1e-6 F with IC=5 starts at 5e-6 C.
    if (element_.initial) values[static_cast<std::size_t>(first_dynamic_)] = capacitance_ * *element_.initial;
}

void Inductor::add_unknowns(std::vector<Unknown>& unknowns) {
    branch_ = add_branch_current(unknowns, element_);
}

void Inductor::reserve(SparsePattern& pattern) const {
    BranchSlots::reserve(pattern, a_, b_, branch_);
    // The diagonal is reserved for every analysis; a load without derivatives leaves it untouched,
    // and the branch equation is then v(a) = v(b), a short circuit.
    pattern.add(branch_, branch_);
}

void Inductor::bind(const SparsePattern& pattern) {
    incidence_.bind(pattern, a_, b_, branch_);
    self_slot_ = pattern.slot(branch_, branch_);
}

PluginInstance::StepRequest Inductor::load(Assembly& assembly) {
    const double i = assembly.value(branch_);
    assembly.add_current(a_, b_, i);
    assembly.add_incidence(incidence_);
    // v(a) - v(b) = d(L i)/dt
    assembly.add_residual(branch_, assembly.across(a_, b_));
    if (assembly.dynamic()) {
        // Subtracted because the row reads v(a) - v(b) - d(L i)/dt = 0; the Jacobian and AC
        // entries carry the same minus sign.
        assembly.add_residual(branch_, -assembly.rate(first_dynamic_, inductance_ * i));
        assembly.add_jacobian(self_slot_, -inductance_ * assembly.point().coefficient);
    }
    return {};
}

void Inductor::load_ac(AcAssembly& assembly) {
    assembly.add_incidence(incidence_);
    assembly.add(self_slot_, {0.0, -assembly.omega() * inductance_});
}

// The flux's rate is the voltage across.
void Inductor::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.add(branch_, -1, inductance_, o.vntol, 1.0));
}

void Inductor::start_unknowns(std::vector<double>& x) const {
    if (element_.initial) x[static_cast<std::size_t>(branch_)] = *element_.initial;
}

// Indexed without a ground check, as a branch current is always a real unknown.
double Inductor::current(const std::vector<double>& x, double) const { return x[static_cast<std::size_t>(branch_)]; }

std::complex<double> Inductor::current_ac(const std::vector<std::complex<double>>& x) const {
    return x[static_cast<std::size_t>(branch_)];
}

}  // namespace hostsim
