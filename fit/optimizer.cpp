/*
 * Searches for the part with the smallest sum of squared residuals, in internal coordinates that
 * are logarithms for log-scaled parameters. least_squares turns the ranges, the start and the
 * first steps into those coordinates and gives NLopt the objective, which rebuilds a part for each
 * trial point and calls the caller's residuals on it. The best trial is recorded in a shared
 * Problem, and the result comes from that record rather than from NLopt's own output.
 */
#include "optimizer.h"

#include <algorithm>
#include <cmath>

#include <nlopt.hpp>

#include "params/ranges.h"

namespace fit {

namespace {

struct Bounds {
    double lower, upper;
};

// On a log scale the lower bound is raised to the floor, because a bound of 0 would become minus
// infinity in to_internal. A parameter absent from kRanges gets the floor to 1.0.
Bounds bounds_of(const FreeParameter& f) {
    for (const diode::ParameterRange& r : diode::kRanges) {
        if (r.param == f.param) {
            const double lower = f.scale == Scale::Log ? std::max(r.lower, f.floor) : r.lower;
            return {lower, r.upper};
        }
    }
    return {f.floor, 1.0};
}

double to_internal(const FreeParameter& f, double v) { return f.scale == Scale::Log ? std::log(v) : v; }
double to_value(const FreeParameter& f, double x) { return f.scale == Scale::Log ? std::exp(x) : x; }

struct Problem {
    Part base;
    const std::vector<FreeParameter>* free;
    const Residuals* residuals;
    std::size_t residual_count = 0;
    int evaluations = 0;
    std::vector<double> best_x;
    double best_cost = HUGE_VAL;

    Part part_at(const std::vector<double>& x) const {
        Part p = base;
        for (std::size_t k = 0; k < x.size(); ++k) {
            const Bounds b = bounds_of((*free)[k]);
            // The clamp catches rounding: exp(log(v)) at a bound can land just outside the range.
            p.set((*free)[k].param, std::clamp(to_value((*free)[k], x[k]), b.lower, b.upper));
        }
        return p;
    }
};

// The gradient argument stays unused, as Sbplx asks for none. The residual count of the last
// solved trial is kept so that an unsolved one costs as much as if each figure had failed: with 12
// residuals, 12 * 1e3 * 1e3 = 1.2e7.
double objective(const std::vector<double>& x, std::vector<double>&, void* data) {
    auto* problem = static_cast<Problem*>(data);
    ++problem->evaluations;
    const auto r = (*problem->residuals)(problem->part_at(x));
    if (r) problem->residual_count = r->size();
    const double cost = sum_of_squares(r, problem->residual_count);
    // The second condition records the first trial whatever its cost, so best_x is empty only when
    // nothing was evaluated.
    if (cost < problem->best_cost || problem->best_x.empty()) {
        problem->best_cost = cost;
        problem->best_x = x;
    }
    return cost;
}

}  // namespace

double sum_of_squares(const std::optional<std::vector<double>>& residuals, std::size_t count) {
    // Before any trial has been solved the count is 0; taking at least 1 keeps the penalty above
    // zero, which would otherwise look like a perfect fit.
    if (!residuals) return kUnsolvedResidual * kUnsolvedResidual * static_cast<double>(std::max<std::size_t>(count, 1));
    double sum = 0.0;
    for (double r : *residuals) sum += std::isfinite(r) ? r * r : kUnsolvedResidual * kUnsolvedResidual;
    return sum;
}

SearchResult least_squares(const Part& start, const std::vector<FreeParameter>& free, const Residuals& residuals,
                           const Search& search) {
    Problem problem{start, &free, &residuals, 0, 0, {}, HUGE_VAL};
    nlopt::opt opt(nlopt::LN_SBPLX, static_cast<unsigned>(free.size()));
    std::vector<double> lower, upper, x, step;
    for (const FreeParameter& f : free) {
        const Bounds b = bounds_of(f);
        lower.push_back(to_internal(f, b.lower));
        upper.push_back(to_internal(f, b.upper));
        // NLopt rejects a starting point outside the bounds, so a start value beyond the range is
        // moved to its edge.
        x.push_back(std::clamp(to_internal(f, start.value(f.param)), lower.back(), upper.back()));
        // A first step of a share of the value, within the range.
        const double span = 0.25 * (upper.back() - lower.back());
        // With first_step 0.1, a log parameter first moves by a factor of about 1.105 and a linear
        // 0.5 by 0.05. A linear value of 0 still moves, by 0.1 * 0.05 = 0.005, and no linear step
        // exceeds a quarter of the range.
        step.push_back(f.scale == Scale::Log ? search.first_step
                                             : std::min(search.first_step * std::max(std::abs(x.back()), 0.05), span));
    }
    opt.set_lower_bounds(lower);
    opt.set_upper_bounds(upper);
    opt.set_initial_step(step);
    opt.set_min_objective(objective, &problem);
    opt.set_maxeval(search.evaluations);
    opt.set_xtol_rel(search.relative_tolerance);
    opt.set_ftol_abs(1e-14);
    double cost = 0.0;
    try {
        opt.optimize(x, cost);
    } catch (const nlopt::roundoff_limited&) {
        // The best point so far is kept below.
    }
    if (problem.best_x.empty()) return {start, HUGE_VAL, problem.evaluations};
    return {problem.part_at(problem.best_x), problem.best_cost, problem.evaluations};
}

}  // namespace fit
