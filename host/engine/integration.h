// Time integration: where the equations are evaluated, the formulas that
// turn a time derivative into an algebraic term, and the history of the
// dynamic quantities with the local truncation error estimated from it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/netlist.h"

namespace hostsim {

// Where the equations are evaluated.
struct Point {
    double time = 0.0;
    double step = 0.0;
    // The integration formula: dx/dt = coefficient x + previous x[n-1]
    // + previous2 x[n-2] + rate (dx/dt)[n-1], with coefficient + previous +
    // previous2 = 0 (History::rate relies on it).  coefficient = d(dx/dt)/dx
    // is what the device is given; 0 means no time derivatives at all.
    double coefficient = 0.0;
    double previous = 0.0;
    double previous2 = 0.0;
    double rate = 0.0;
    double source_scale = 1.0;
    double gmin = 0.0;         // extra conductance of gmin stepping
    double min_step = 0.0;
};

enum class Integration { BackwardEuler, Trapezoidal, Gear2 };
// The formula's coefficients for a step h after a step h1 into `p`.
void set_integration(Point& p, Integration method, double h, double h1);
// Error constant C of the formula: local error = C h^(k+1) times the
// (k+1)-th derivative, k its order.
double error_constant(Integration method);

// Every dynamic quantity (charge, flux, device variable) of a system as a
// linear function of two unknowns, factor (x[a] - x[b]) with -1 for ground,
// in one table that one loop turns into the values at a candidate solution.
// A quantity has an absolute tolerance of its rate of change (none when the
// equations hold no derivative of it) and a coefficient with which that
// rate enters them, which turns the quantity into the charge (or flux) its
// equations see: of the coefficients seen so far the largest magnitude is
// kept (0: none yet, and then the quantity has no rate tolerance), and the
// rate tolerance is the quantity's tolerance divided by it.
class DynamicQuantities {
public:
    // Appends a quantity; returns its number.
    std::size_t add(int a, int b, double factor, double tolerance, double coefficient);
    std::size_t size() const { return terms_.size(); }
    // A coefficient c with which q's rate entered an equation.
    // Stores only a larger one: the step control on another core reads the
    // line, and a store would take it from that core's cache at every load.
    void note_coefficient(std::size_t q, double c) {
        if (std::fabs(c) > coefficient_[q]) coefficient_[q] = std::fabs(c);
    }
    // The values at x, one per quantity: only the values depend on x, so a
    // pass over every quantity at each time point reads and writes one
    // number per quantity.
    void write(const std::vector<double>& x, std::vector<double>& out) const;
    // The same for the quantities [begin, end) of an `out` of size() numbers.
    void write_run(const std::vector<double>& x, std::vector<double>& out, std::size_t begin, std::size_t end) const;
    // Whether q's rate entered an equation.
    bool has_rate(std::size_t q) const { return coefficient_[q] != 0.0; }
    // q's rate tolerance, none when its rate entered no equation.
    std::optional<double> rate_tolerance(std::size_t q) const {
        return has_rate(q) ? std::optional<double>(tolerance_[q] / coefficient_[q]) : std::nullopt;
    }
    // The coefficient of q's rate (only where it has one).
    double rate_coefficient(std::size_t q) const { return coefficient_[q]; }
    // A device's shared charges (see SharedCharges) changed at a load, on
    // whichever thread loads it; taken (and reset) once per judgement.
    void note_shared_charges_changed() { shared_changed_.store(true, std::memory_order_relaxed); }
    bool take_shared_charges_changed() const { return shared_changed_.exchange(false, std::memory_order_relaxed); }

private:
    struct Term {
        int a, b;
        double factor;
    };
    std::vector<Term> terms_;
    std::vector<double> tolerance_, coefficient_;
    mutable std::atomic<bool> shared_changed_{true};
};

// The shortest of the steps that quantities allow, relative to the present
// step, from each quantity's two allowances over its error at that step
// (see offer); `large` when no quantity limits the step.
class ShortestStep {
public:
    ShortestStep(int order, double large)
        : order_(order), ratio_(large), to_order_(order == 1 ? large : large * large), to_order1_(to_order_ * large) {}
    void offer(double by_flow, double by_amount);
    double ratio() const { return ratio_; }

private:
    int order_;
    double ratio_, to_order_, to_order1_;  // ratio, ratio^order, ratio^(order+1)
};

// Charges that enter one equation of a device together, each as c q with
// the coefficient c of its rate there: group g holds the members
// [ends[g - 1], ends[g]).  Each member is allowed the relative error of the
// group's sum as well as of its own value: a junction's diffusion charge
// that has gone while its depletion charge remains is judged against the
// junction's stored charge, as SPICE judges a diode's two charges as one.
struct SharedCharges {
    struct Member {
        std::size_t quantity;
        double weight;
    };
    std::vector<Member> members;
    std::vector<std::uint32_t> ends;
    void clear() {
        members.clear();
        ends.clear();
    }
};

// Accepted values of the dynamic quantities, newest first, with the time
// derivative at the newest accepted point.
class History {
public:
    explicit History(std::size_t quantities = 0);

    // dx/dt of quantity `q` with value `value` at p by the present formula
    // (inline: every derivative entry of a device asks for one).
    double rate(const Point& p, std::size_t q, double value) const;
    // The first point: every older value equals this one, no derivative yet.
    void start(const std::vector<double>& now, double time);
    void accept(const std::vector<double>& now, const Point& p);
    // accept() in two parts: the quantities [begin, end), each run once,
    // then the turn of the storage and the times.
    void accept_run(const std::vector<double>& now, const Point& p, std::size_t begin, std::size_t end);
    void turn(const Point& p);
    // The largest step the local truncation error allows, relative to the
    // step of p, smallest over all quantities of `dynamics` for their
    // candidate values `now` at p (below 1: the step is too long); a large
    // number when the history is too short to estimate.  The members of
    // `shared` are allowed the relative error of their groups' sums too.
    double truncation_ratio(const std::vector<double>& now, const DynamicQuantities& dynamics,
                            const SharedCharges& shared, const Point& p, Integration method, const Options& o) const;
    // truncation_ratio() in parts: whether the history is long enough and,
    // if so, the sums of `shared`; then the ratio over the quantities
    // [begin, end), each run once (any order, on any thread: the smallest
    // of the runs' ratios is truncation_ratio()).
    static constexpr double kLargeRatio = 1e30;
    bool prepare_truncation(const std::vector<double>& now, const SharedCharges& shared, Integration method) const;
    double truncation_ratio_run(const std::vector<double>& now, const DynamicQuantities& dynamics, const Point& p,
                                Integration method, const Options& o, std::size_t begin, std::size_t end) const;

private:
    // What quantity q may err by over p's step: the allowance from its flow
    // and the one from its own value, or from `shared`, the largest
    // magnitude of a sum it is a member of, in its own units, if larger.
    struct Allowance {
        double flow, amount;
    };
    Allowance allowance(double now, double shared, const DynamicQuantities& dynamics, std::size_t q, const Point& p,
                        const Options& o) const;
    // Per member quantity of `shared`, in increasing order, the largest
    // magnitude of its groups' sums now and at the newest accepted point,
    // over |c|.
    void shared_magnitudes(const std::vector<double>& now, const SharedCharges& shared) const;

    // The rate at p of a quantity with `value` there, `last` and `before`
    // at the last two accepted points and `rate` at the last one.
    static double rate_from(const Point& p, double value, double last, double before, double rate);

    static constexpr int kDepth = 4;
    std::vector<double> values_[kDepth];
    std::vector<double> rate_;
    mutable std::vector<std::pair<std::size_t, double>> shared_magnitude_;  // scratch of truncation_ratio
    double time_[kDepth] = {0, 0, 0, 0};
    int count_ = 0;
};

inline double History::rate_from(const Point& p, double value, double last, double before, double rate) {
    // Every formula's weights of x[n], x[n-1] and x[n-2] add up to zero, so
    // the rate is taken from differences to x[n-1]: a quantity that does not
    // change then has no rate at all.  Summed weight by weight, Gear-2's
    // weights cancel only to rounding and leave a spurious rate of about
    // eps |x| / h, which for a large flux or charge exceeds what Newton's
    // residual test allows and grows as the step is cut.
    return p.coefficient * (value - last) + p.previous2 * (before - last) + p.rate * rate;
}

inline double History::rate(const Point& p, std::size_t q, double value) const {
    return rate_from(p, value, values_[0][q], values_[1][q], rate_[q]);
}

}  // namespace hostsim
