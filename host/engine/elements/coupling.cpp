/*
 * Adds the cross terms that tie two inductors' branch equations together; the inductors' own terms
 * are not loaded here. link() copies the branch numbers, so both inductors must have their
 * unknowns by then. reserve() claims the two matrix entries, bind() looks up their slots, and
 * load() and load_ac() add to them.
 */
#include "engine/elements/coupling.h"

#include <cmath>
#include <stdexcept>

#include "engine/elements/passive.h"

namespace hostsim {

void Coupling::link(const ElementLookup& find) {
    double product = 1.0;
    for (std::size_t k = 0; k < 2; ++k) {
        const auto* inductor = dynamic_cast<const Inductor*>(&find(element_.controls[k]));
        if (inductor == nullptr) throw std::logic_error(element_.name + ": a coupled element is no inductor");
        sides_[k].branch = inductor->branch();
        product *= inductor->inductance();
    }
    // With a value of 0.5 and inductances 4 and 9, the product is 36 and mutual_ is 3.
    mutual_ = element_.value * std::sqrt(product);
}

void Coupling::reserve(SparsePattern& pattern) const {
    pattern.add(sides_[0].branch, sides_[1].branch);
    pattern.add(sides_[1].branch, sides_[0].branch);
}

void Coupling::bind(const SparsePattern& pattern) {
    sides_[0].slot = pattern.slot(sides_[0].branch, sides_[1].branch);
    sides_[1].slot = pattern.slot(sides_[1].branch, sides_[0].branch);
}

// Each inductor's branch equation v(a) - v(b) - d(L i)/dt gains -d(M i_other)/dt.
PluginInstance::StepRequest Coupling::load(Assembly& assembly) {
    if (!assembly.dynamic()) return {};
    for (int k = 0; k < 2; ++k) {
        const Side& own = sides_[k];
        const double flux = mutual_ * assembly.value(sides_[1 - k].branch);
        // Quantity first_dynamic_ + k is the flux made by the other side's current, so
        // add_dynamics() must register side 1's branch first.
        assembly.add_residual(own.branch, -assembly.rate(first_dynamic_ + k, flux));
        assembly.add_jacobian(own.slot, -mutual_ * assembly.point().coefficient);
    }
    return {};
}

void Coupling::load_ac(AcAssembly& assembly) {
    // In AC the time derivative becomes a factor j omega, which leaves a purely imaginary entry.
    for (const Side& own : sides_) assembly.add(own.slot, {0.0, -assembly.omega() * mutual_});
}

// The flux's rate is a voltage, as an inductor's.
void Coupling::add_dynamics(DynamicQuantities& dynamics, const Options& o) {
    first_dynamic_ = static_cast<int>(dynamics.add(sides_[1].branch, -1, mutual_, o.vntol, 1.0));
    dynamics.add(sides_[0].branch, -1, mutual_, o.vntol, 1.0);
}

}  // namespace hostsim
