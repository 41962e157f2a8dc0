#include "engine/integration.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace hostsim {

void set_integration(Point& p, Integration method, double h, double h1) {
    p.previous2 = 0.0;
    p.rate = 0.0;
    switch (method) {
        case Integration::BackwardEuler:
            p.coefficient = 1.0 / h;
            p.previous = -1.0 / h;
            break;
        case Integration::Trapezoidal:
            p.coefficient = 2.0 / h;
            p.previous = -2.0 / h;
            p.rate = -1.0;
            break;
        case Integration::Gear2:
            // Second-order backward differences on a variable grid.
            p.coefficient = (2.0 * h + h1) / (h * (h + h1));
            p.previous = -(h + h1) / (h * h1);
            p.previous2 = h / (h1 * (h + h1));
            break;
    }
}

double error_constant(Integration method) {
    switch (method) {
        case Integration::BackwardEuler: return 0.5;
        case Integration::Trapezoidal: return 1.0 / 12.0;
        case Integration::Gear2: return 2.0 / 9.0;
    }
    return 1.0;
}

std::size_t DynamicQuantities::add(int a, int b, double factor, double tolerance, double coefficient) {
    terms_.push_back({a, b, factor});
    tolerance_.push_back(tolerance);
    coefficient_.push_back(coefficient);
    return terms_.size() - 1;
}

void DynamicQuantities::write(const std::vector<double>& x, std::vector<double>& out) const {
    out.resize(terms_.size());
    write_run(x, out, 0, terms_.size());
}

void DynamicQuantities::write_run(const std::vector<double>& x, std::vector<double>& out, std::size_t begin,
                                  std::size_t end) const {
    // Through plain pointers, which the stores into `out` leave in registers.
    const double* values = x.data();
    const Term* terms = terms_.data();
    double* to = out.data();
    auto at = [values](int u) { return u < 0 ? 0.0 : values[u]; };
    for (std::size_t q = begin; q < end; ++q) {
        const Term& t = terms[q];
        to[q] = t.factor * (at(t.a) - at(t.b));
    }
}

History::History(std::size_t quantities) {
    for (auto& v : values_) v.assign(quantities, 0.0);
    rate_.assign(quantities, 0.0);
}

void History::start(const std::vector<double>& now, double time) {
    for (std::size_t q = 0; q < now.size(); ++q) {
        for (auto& v : values_) v[q] = now[q];
        rate_[q] = 0.0;
    }
    for (double& t : time_) t = time;
    count_ = 1;
}

void History::accept(const std::vector<double>& now, const Point& p) {
    accept_run(now, p, 0, now.size());
    turn(p);
}

void History::accept_run(const std::vector<double>& now, const Point& p, std::size_t begin, std::size_t end) {
    // One pass: each rate reads only its own quantity's rate and newest two
    // values before replacing the rate, and the oldest values' storage,
    // which no rate reads, takes the newest value; turn() then turns the
    // storage: the vectors move, their numbers stay where they are.  The
    // pass runs through plain pointers: the stores then leave the vectors'
    // data pointers in registers, and the loop runs on vector instructions.
    const double* value = now.data();
    const double* last = values_[0].data();
    const double* before = values_[1].data();
    double* rate = rate_.data();
    double* newest = values_[kDepth - 1].data();
    const Point at = p;
    if (at.coefficient != 0.0) {
        for (std::size_t q = begin; q < end; ++q) {
            rate[q] = rate_from(at, value[q], last[q], before[q], rate[q]);
            newest[q] = value[q];
        }
    } else {
        std::fill(rate + begin, rate + end, 0.0);
        std::copy(value + begin, value + end, newest + begin);
    }
}

void History::turn(const Point& p) {
    std::rotate(std::begin(values_), std::end(values_) - 1, std::end(values_));
    for (int k = kDepth - 1; k > 0; --k) time_[k] = time_[k - 1];
    time_[0] = p.time;
    count_ = std::min(count_ + 1, kDepth);
}

void History::shared_magnitudes(const std::vector<double>& now, const SharedCharges& shared) const {
    std::vector<std::pair<std::size_t, double>>& out = shared_magnitude_;
    out.clear();
    std::uint32_t begin = 0;
    for (const std::uint32_t end : shared.ends) {
        double sum_now = 0.0, sum_last = 0.0;
        for (std::uint32_t m = begin; m < end; ++m) {
            const SharedCharges::Member& member = shared.members[m];
            sum_now += member.weight * now[member.quantity];
            sum_last += member.weight * values_[0][member.quantity];
        }
        const double magnitude = std::max(std::fabs(sum_now), std::fabs(sum_last));
        for (std::uint32_t m = begin; m < end; ++m) {
            const SharedCharges::Member& member = shared.members[m];
            if (member.weight != 0.0) out.emplace_back(member.quantity, magnitude / std::fabs(member.weight));
        }
        begin = end;
    }
    // A quantity in several groups takes the largest of their magnitudes.
    // The devices give their quantities in increasing order, as a rule.
    const auto by_quantity = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(out.begin(), out.end(), by_quantity)) std::sort(out.begin(), out.end());
    std::size_t kept = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (kept > 0 && out[kept - 1].first == out[k].first) {
            out[kept - 1].second = std::max(out[kept - 1].second, out[k].second);
        } else {
            out[kept++] = out[k];
        }
    }
    out.resize(kept);
}

namespace {

int order_of(Integration method) { return method == Integration::BackwardEuler ? 1 : 2; }

}  // namespace

bool History::prepare_truncation(const std::vector<double>& now, const SharedCharges& shared, Integration method) const {
    if (count_ < order_of(method) + 1) return false;
    shared_magnitudes(now, shared);
    return true;
}

double History::truncation_ratio(const std::vector<double>& now, const DynamicQuantities& dynamics,
                                 const SharedCharges& shared, const Point& p, Integration method,
                                 const Options& o) const {
    if (!prepare_truncation(now, shared, method)) return kLargeRatio;
    return truncation_ratio_run(now, dynamics, p, method, o, 0, now.size());
}

double History::truncation_ratio_run(const std::vector<double>& now, const DynamicQuantities& dynamics,
                                     const Point& p, Integration method, const Options& o, std::size_t begin,
                                     std::size_t end) const {
    const int order = order_of(method);
    // The error is measured as SPICE measures it: the formula's error
    // constant times the (order+1)-th divided difference over order+2
    // points, times h^(order+1).  That leaves out the (order+1)! between the
    // divided difference and the derivative; TRTOL's default of 7 is set for
    // this measure, and with the factorial the same TRTOL took about twice
    // SPICE's time points.
    const double constant = error_constant(method);
    const double times[4] = {p.time, time_[0], time_[1], time_[2]};
    const double step_power = std::pow(p.step, order + 1);
    // The spans of the divided differences, level by level, the same for
    // every quantity.
    double spans[3][3] = {};
    for (int level = 1; level <= order + 1; ++level) {
        for (int i = 0; i + level <= order + 1; ++i) spans[level - 1][i] = times[i] - times[i + level];
    }
    auto next_shared = std::lower_bound(shared_magnitude_.cbegin(), shared_magnitude_.cend(), begin,
                                        [](const auto& m, std::size_t q) { return m.first < q; });
    ShortestStep shortest(order, kLargeRatio);
    for (std::size_t q = begin; q < end; ++q) {
        double shared_magnitude = 0.0;
        if (next_shared != shared_magnitude_.cend() && next_shared->first == q) shared_magnitude = (next_shared++)->second;
        if (!dynamics.has_rate(q)) continue;  // no derivative of this quantity
        const double value_now = now[q];
        double dd[4] = {value_now, values_[0][q], values_[1][q], values_[2][q]};
        for (int level = 1; level <= order + 1; ++level) {
            for (int i = 0; i + level <= order + 1; ++i) {
                const double span = spans[level - 1][i];
                dd[i] = span != 0.0 ? (dd[i] - dd[i + 1]) / span : 0.0;
            }
        }
        const double error = constant * std::fabs(dd[0]) * step_power;
        if (error <= 0.0) continue;
        const Allowance a = allowance(value_now, shared_magnitude, dynamics, q, p, o);
        shortest.offer(a.flow / error, a.amount / error);
    }
    return shortest.ratio();
}

History::Allowance History::allowance(double now, double shared, const DynamicQuantities& dynamics, std::size_t q,
                                      const Point& p, const Options& o) const {
    // Allowed: a relative error of the flow over the step, or of the
    // quantity itself, whichever is larger.  The floor chgtol is a charge:
    // for a quantity whose rate enters its equations times c (a device's
    // current through its stray inductance), the floor of the quantity is
    // chgtol / c.
    const double value = std::max({std::fabs(now), std::fabs(values_[0][q]), shared});
    const double largest_rate = std::max(std::fabs(rate(p, q, now)), std::fabs(rate_[q]));
    return {o.trtol * p.step * (*dynamics.rate_tolerance(q) + o.reltol * largest_rate),
            o.trtol * (o.reltol * value + o.chgtol / dynamics.rate_coefficient(q))};
}

void ShortestStep::offer(double by_flow, double by_amount) {
    // The error grows as h^(order+1), the flow's allowance as h and the
    // quantity's not at all, so each gives its own longest step:
    // max(by_flow^(1/order), by_amount^(1/(order+1))).  That exceeds the
    // shortest so far when either power of it does; the margin covers the
    // rounding of the powers, so a quantity passed over here could not have
    // given a shorter step, and the roots are taken for few quantities.
    constexpr double kMargin = 1.0 + 1e-12;
    if (by_flow >= kMargin * to_order_ || by_amount >= kMargin * to_order1_) return;
    const double ratio = order_ == 1 ? std::max(by_flow, std::sqrt(by_amount))
                                     : std::max(std::sqrt(by_flow), std::cbrt(by_amount));
    if (ratio >= ratio_) return;
    ratio_ = ratio;
    to_order_ = order_ == 1 ? ratio : ratio * ratio;
    to_order1_ = to_order_ * ratio;
}

}  // namespace hostsim
