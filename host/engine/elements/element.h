// The elements of a system of equations: each netlist element adds its
// entries to the sparsity pattern, binds to the slots of the finished
// pattern and loads its share of the residual and Jacobian at every Newton
// iteration (or of the complex matrix at every AC frequency).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/integration.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/sparse.h"

namespace hostsim {

enum class UnknownKind { Voltage, Current, Internal };
struct Unknown {
    std::string name;
    UnknownKind kind = UnknownKind::Voltage;
    int line = 0;
};

// Appends the branch current "I(name)" of the element to the unknowns;
// returns its number.
int add_branch_current(std::vector<Unknown>& unknowns, const Element& element);

// The value of an unknown in a solution vector; 0 for ground (-1).
template <typename T>
T value_at(const std::vector<T>& x, int unknown) {
    return unknown < 0 ? T{} : x[static_cast<std::size_t>(unknown)];
}

// The four entries of rows a, b and columns c, d (-1: ground, no entry), in
// the order (a,c) (a,d) (b,c) (b,d); by default the columns are the rows,
// the entries between two nodes.
class PairSlots {
public:
    static void reserve(SparsePattern& pattern, int a, int b) { reserve(pattern, a, b, a, b); }
    static void reserve(SparsePattern& pattern, int a, int b, int c, int d);
    void bind(const SparsePattern& pattern, int a, int b) { bind(pattern, a, b, a, b); }
    void bind(const SparsePattern& pattern, int a, int b, int c, int d);
    // A conductance (or admittance) y: +y at (a,c) and (b,d), -y at (a,d)
    // and (b,c); between two nodes, +y on the diagonal and -y off it.
    template <typename Value, typename Add>
    void stamp(Value y, Add&& add) const {
        add(slots_[0], y);
        add(slots_[1], -y);
        add(slots_[2], -y);
        add(slots_[3], y);
    }

private:
    int slots_[4] = {-1, -1, -1, -1};
};

// The incidence entries of a branch current k between nodes a and b: the
// current leaves a and enters b, and the branch equation reads v(a) - v(b).
class BranchSlots {
public:
    static void reserve(SparsePattern& pattern, int a, int b, int k);
    void bind(const SparsePattern& pattern, int a, int b, int k);
    template <typename Value, typename Add>
    void stamp(Value one, Add&& add) const {
        add(slots_[0], one);
        add(slots_[1], -one);
        add(slots_[2], one);
        add(slots_[3], -one);
    }

private:
    int slots_[4] = {-1, -1, -1, -1};
};

// The residual f(x) and Jacobian of one Newton iteration as the elements add
// to them.  Each row also keeps the largest magnitude added to it, the scale
// of its convergence test.
class Assembly {
public:
    // The residual, Jacobian and row scales start at zero: filled here, or
    // by the caller already.
    enum class Start { Fill, Zero };
    Assembly(const std::vector<double>& x, const Point& p, const History& history, DynamicQuantities& dynamics,
             std::vector<double>& f, std::vector<double>& jacobian, std::vector<double>& row_scale,
             Start start = Start::Fill);

    const Point& point() const { return p_; }
    bool dynamic() const { return p_.coefficient != 0.0; }
    // The unknown's value; 0 for ground (-1).
    double value(int unknown) const { return value_at(x_, unknown); }
    double across(int a, int b) const { return value(a) - value(b); }
    // Time derivative of dynamic quantity q with this value at the point.
    double rate(int q, double quantity) const { return history_.rate(p_, static_cast<std::size_t>(q), quantity); }
    // Dynamic quantity q's rate enters an equation with coefficient c.
    void note_rate_coefficient(int q, double c) { dynamics_.note_coefficient(static_cast<std::size_t>(q), c); }
    void note_shared_charges_changed() { dynamics_.note_shared_charges_changed(); }

    void add_residual(int row, double v) {
        if (row >= 0) add_residual_at(static_cast<std::size_t>(row), v);
    }
    // add_residual for a row known not to be ground.
    void add_residual_at(std::size_t row, double v) {
        f_[row] += v;
        scale_[row] = std::max(scale_[row], std::fabs(v));
    }
    // A row's residual and scale taken out to receive a run of terms, as
    // add_residual_at() would add them, and put back.
    void open_residual(std::size_t row, double& sum, double& scale) const {
        sum = f_[row];
        scale = scale_[row];
    }
    void close_residual(std::size_t row, double sum, double scale) {
        f_[row] = sum;
        scale_[row] = scale;
    }
    void add_jacobian(int slot, double v) {
        if (slot >= 0) jacobian_[static_cast<std::size_t>(slot)] += v;
    }
    // add_jacobian for a slot known to be in the pattern.
    void add_jacobian_at(std::size_t slot, double v) { jacobian_[slot] += v; }
    // A current i that flows from node a through the element to node b.
    void add_current(int a, int b, double i) {
        add_residual(a, i);
        add_residual(b, -i);
    }
    void add_conductance(const PairSlots& slots, double g) {
        slots.stamp(g, [this](int slot, double v) { add_jacobian(slot, v); });
    }
    void add_incidence(const BranchSlots& slots) {
        slots.stamp(1.0, [this](int slot, double v) { add_jacobian(slot, v); });
    }

private:
    const std::vector<double>& x_;
    const Point& p_;
    const History& history_;
    DynamicQuantities& dynamics_;
    // The data of the residual, Jacobian and row-scale vectors, which keep
    // their sizes while the assembly lasts.
    double* f_;
    double* jacobian_;
    double* scale_;
};

// The complex matrix and right-hand side of one AC frequency.
class AcAssembly {
public:
    AcAssembly(double frequency, std::vector<double>& values, std::vector<double>& rhs);

    double frequency() const { return frequency_; }
    double omega() const { return omega_; }
    void add(int slot, std::complex<double> v);
    void add_rhs(int row, std::complex<double> v);
    void add_admittance(const PairSlots& slots, std::complex<double> y) {
        slots.stamp(y, [this](int slot, std::complex<double> v) { add(slot, v); });
    }
    void add_incidence(const BranchSlots& slots) {
        slots.stamp(std::complex<double>(1.0), [this](int slot, std::complex<double> v) { add(slot, v); });
    }

private:
    double frequency_;
    double omega_;
    std::vector<double>& values_;  // pairs of real and imaginary parts
    std::vector<double>& rhs_;
};

// The AC stimulus of a source: magnitude and phase as a phasor, 0 without AC.
std::complex<double> ac_stimulus(const Waveform& w);

class ElementModel;
// The model of the netlist element with this upper-case name.
using ElementLookup = std::function<ElementModel&(const std::string& upper_name)>;

// One part of the equations of an analysis family: a netlist element, or
// the shunt of gmin stepping.
class ElementModel {
public:
    ElementModel() = default;
    virtual ~ElementModel() = default;
    ElementModel(const ElementModel&) = delete;
    ElementModel& operator=(const ElementModel&) = delete;

    // Unknowns of its own (a branch current), appended to the system's.
    virtual void add_unknowns(std::vector<Unknown>& /*unknowns*/) {}
    // Finds the elements it refers to (a controlling source, the inductors
    // it couples) once every element has its unknowns.
    virtual void link(const ElementLookup& /*find*/) {}
    virtual void reserve(SparsePattern& pattern) const = 0;
    virtual void bind(const SparsePattern& pattern) = 0;
    // Loads the element at the assembly's point; a device may instead ask
    // for a smaller time step, and then the assembly is incomplete.
    virtual PluginInstance::StepRequest load(Assembly& assembly) = 0;
    virtual void load_ac(AcAssembly& assembly) = 0;

    // Appends its dynamic quantities (charges, fluxes, device variables) to
    // the system's table; the first one's number is kept for rate().
    virtual void add_dynamics(DynamicQuantities& /*dynamics*/, const Options& /*o*/) {}

    // Under .tran ... uic: the element's IC= into the vector a transient
    // starts from (an inductor's current) and into the dynamic values its
    // history starts from (a capacitor's charge).
    virtual void start_unknowns(std::vector<double>& /*x*/) const {}
    virtual void start_dynamics(std::vector<double>& /*values*/) const {}

protected:
    int first_dynamic_ = -1;
};

// A netlist element between two nodes.
class TwoTerminal : public ElementModel {
public:
    TwoTerminal(const Element& element, int a, int b) : element_(element), a_(a), b_(b) {}
    const Element& element() const { return element_; }

    // The current through the element from its first node to its second,
    // for the elements whose currents are recorded.
    virtual double current(const std::vector<double>& x, double time) const;
    virtual std::complex<double> current_ac(const std::vector<std::complex<double>>& x) const;

protected:
    const Element& element_;
    const int a_;  // first node, -1 for ground
    const int b_;  // second node
};

// A conductance from each of a set of unknowns to ground: the entries it
// loads are their diagonals.  It is no part of the AC equations.
class DiagonalConductance : public ElementModel {
public:
    explicit DiagonalConductance(std::vector<int> unknowns) : unknowns_(std::move(unknowns)) {}
    void reserve(SparsePattern& pattern) const override;
    void bind(const SparsePattern& pattern) override;
    void load_ac(AcAssembly&) override {}

protected:
    std::vector<int> unknowns_;
    std::vector<int> slots_;  // their diagonals
};

// gmin stepping's conductance from every node and internal unknown to
// ground; it loads only while the point's gmin is above zero.
class GminShunt final : public DiagonalConductance {
public:
    explicit GminShunt(const std::vector<Unknown>& unknowns);
    PluginInstance::StepRequest load(Assembly& assembly) override;
};

}  // namespace hostsim
