/*
 * Holds the shared machinery with which elements claim matrix entries, find their slots and add
 * their terms. Entries are reserved in the pattern first and bound to slots afterwards; each load
 * then accumulates into arrays that must start at zero. Ground is -1 throughout, and its rows,
 * columns and slots are skipped rather than stored.
 */
#include "engine/elements/element.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace hostsim {

int add_branch_current(std::vector<Unknown>& unknowns, const Element& element) {
    unknowns.push_back({"I(" + element.name + ")", UnknownKind::Current, element.line});
    return static_cast<int>(unknowns.size()) - 1;
}

void PairSlots::reserve(SparsePattern& pattern, int a, int b, int c, int d) {
    for (int row : {a, b}) {
        for (int column : {c, d}) {
            // With b and d at ground, only (a,c) is added.
            if (row >= 0 && column >= 0) pattern.add(row, column);
        }
    }
}

void PairSlots::bind(const SparsePattern& pattern, int a, int b, int c, int d) {
    // The order must match the signs in stamp(), which negates slots 1 and 2.
    slots_[0] = pattern.slot_or_none(a, c);
    slots_[1] = pattern.slot_or_none(a, d);
    slots_[2] = pattern.slot_or_none(b, c);
    slots_[3] = pattern.slot_or_none(b, d);
}

void BranchSlots::reserve(SparsePattern& pattern, int a, int b, int k) {
    for (int node : {a, b}) {
        // A grounded end loses both its node row entry and its branch row entry; the other end
        // keeps its two.
        if (node < 0) continue;
        pattern.add(node, k);
        pattern.add(k, node);
    }
}

void BranchSlots::bind(const SparsePattern& pattern, int a, int b, int k) {
    slots_[0] = pattern.slot_or_none(a, k);
    slots_[1] = pattern.slot_or_none(b, k);
    slots_[2] = pattern.slot_or_none(k, a);
    slots_[3] = pattern.slot_or_none(k, b);
}

Assembly::Assembly(const std::vector<double>& x, const Point& p, const History& history, DynamicQuantities& dynamics,
                   std::vector<double>& f, std::vector<double>& jacobian, std::vector<double>& row_scale,
                   Start start)
    : x_(x),
      p_(p),
      history_(history),
      dynamics_(dynamics),
      f_(f.data()),
      jacobian_(jacobian.data()),
      scale_(row_scale.data()) {
    // The caller vouches for zeroed arrays here; old contents would be summed into the new
    // residual, Jacobian and scales.
    if (start == Start::Zero) return;
    std::fill(f.begin(), f.end(), 0.0);
    std::fill(jacobian.begin(), jacobian.end(), 0.0);
    std::fill(row_scale.begin(), row_scale.end(), 0.0);
}

AcAssembly::AcAssembly(double frequency, std::vector<double>& values, std::vector<double>& rhs)
    : frequency_(frequency), omega_(2.0 * std::numbers::pi * frequency), values_(values), rhs_(rhs) {
    std::fill(values_.begin(), values_.end(), 0.0);
    std::fill(rhs_.begin(), rhs_.end(), 0.0);
}

void AcAssembly::add(int slot, std::complex<double> v) {
    if (slot < 0) return;
    // Real and imaginary parts alternate, so slot 3 occupies values 6 and 7.
    values_[2 * static_cast<std::size_t>(slot)] += v.real();
    values_[2 * static_cast<std::size_t>(slot) + 1] += v.imag();
}

void AcAssembly::add_rhs(int row, std::complex<double> v) {
    if (row < 0) return;
    rhs_[2 * static_cast<std::size_t>(row)] += v.real();
    rhs_[2 * static_cast<std::size_t>(row) + 1] += v.imag();
}

std::complex<double> ac_stimulus(const Waveform& w) {
    // The phase is given in degrees: magnitude 2 at 90 degrees gives about 2j.
    return w.has_ac ? std::polar(w.ac_magnitude, w.ac_phase_deg * std::numbers::pi / 180.0) : 0.0;
}

double TwoTerminal::current(const std::vector<double>&, double) const {
    // An element whose current is recorded must override this; the base has no formula for it.
    throw std::logic_error("no current is recorded for " + element_.name);
}

std::complex<double> TwoTerminal::current_ac(const std::vector<std::complex<double>>&) const {
    throw std::logic_error("no current is recorded for " + element_.name);
}

void DiagonalConductance::reserve(SparsePattern& pattern) const {
    for (int u : unknowns_) pattern.add(u, u);
}

void DiagonalConductance::bind(const SparsePattern& pattern) {
    // Clearing first lets bind() run again while slots_[k] still belongs to unknowns_[k].
    slots_.clear();
    for (int u : unknowns_) slots_.push_back(pattern.slot(u, u));
}

namespace {

// The nodes and internal unknowns: every unknown but the branch currents.
std::vector<int> voltages_and_internals(const std::vector<Unknown>& unknowns) {
    std::vector<int> out;
    for (std::size_t i = 0; i < unknowns.size(); ++i) {
        // A branch current's row holds a branch equation, where a diagonal gmin would act as a
        // series resistance.
        if (unknowns[i].kind != UnknownKind::Current) out.push_back(static_cast<int>(i));
    }
    return out;
}

}  // namespace

GminShunt::GminShunt(const std::vector<Unknown>& unknowns) : DiagonalConductance(voltages_and_internals(unknowns)) {}

PluginInstance::StepRequest GminShunt::load(Assembly& assembly) {
    const double gmin = assembly.point().gmin;
    // The diagonals stay reserved even when nothing is loaded, so the pattern does not depend on
    // gmin.
    if (gmin <= 0.0) return {};
    for (std::size_t k = 0; k < unknowns_.size(); ++k) {
        assembly.add_residual(unknowns_[k], gmin * assembly.value(unknowns_[k]));
        assembly.add_jacobian(slots_[k], gmin);
    }
    return {};
}

}  // namespace hostsim
