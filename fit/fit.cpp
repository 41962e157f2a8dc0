/*
 * Fits one diode part to a datasheet in stages, then simulates the datasheet's figures for the
 * finished part. A stage copies the part into several starts, lists its free parameters and hands
 * both to least-squares searches whose residuals are figure errors in units of tolerance. Forward,
 * capacitance and curve-based thermal fits search the closed forms first and the simulator only if
 * needed; recovery is searched on simulations alone. The stages write into the same part one after
 * the other, so recovery, which needs the forward voltage, has to come after the forward fit.
 * Parallel work writes to slots chosen by index, which keeps results in order whatever thread
 * finishes first.
 */
#include "fit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "optimizer.h"

namespace fit {

namespace {

using Evaluate = std::function<std::vector<FigureResult>(const Part&)>;
// A stage's figures of a part, simulated or (false) by the closed form.
using StageFigures = std::function<std::vector<FigureResult>(const Part&, bool simulate)>;

// The figure values at each abscissa: simulated, or by the closed form.
template <typename Simulate, typename Closed>
std::optional<std::vector<double>> figure_values(bool simulate, const std::vector<double>& at, const Simulate& sim,
                                                 const Closed& closed) {
    // A simulation yields values for the whole list or nothing, while the closed form yields one
    // value per abscissa.
    if (simulate) return sim(at);
    std::vector<double> v;
    for (double x : at) v.push_back(closed(x));
    return v;
}

// A missing model value becomes NaN here, the mark by which residuals_of and FigureResult::met
// recognise an unsolved figure.
FigureResult result(Figure f, std::string condition, double datasheet, double tolerance, std::optional<double> model) {
    return {f, std::move(condition), datasheet, model.value_or(NAN), tolerance};
}

// A residual of 1 is an error of exactly the tolerance: 1.02 against 1.00 at 0.02 gives 1.
// Unsolved figures get a fixed residual instead of being dropped, so the vector keeps its length
// from one trial part to the next and the search can move on past them.
std::vector<double> residuals_of(const std::vector<FigureResult>& figures) {
    std::vector<double> r;
    for (const FigureResult& f : figures) r.push_back(std::isfinite(f.model) ? f.error() / f.tolerance : kUnsolvedResidual);
    return r;
}

// The evaluator is copied into the returned function, but whatever it captured by reference must
// still outlive the search.
Residuals residuals(const Evaluate& evaluate) {
    return [evaluate](const Part& p) -> std::optional<std::vector<double>> { return residuals_of(evaluate(p)); };
}

// The worst residual in tenths of its tolerance: below 1 the simulated
// figures need no search of their own beyond the closed form's.
double worst_share(const std::vector<FigureResult>& figures) {
    // A residual of 0.05 counts as 0.5 and one of 0.1 as 1, so a result below 1 means that the
    // figures all lie within a tenth of their tolerance. No figures at all give 0.
    double worst = 0.0;
    for (double r : residuals_of(figures)) worst = std::max(worst, std::abs(r) * 10.0);
    return worst;
}

// The best of several searches run side by side, the earliest on a tie.
SearchResult best_of(ThreadPool& pool, const std::vector<std::pair<Part, Search>>& tries,
                     const std::vector<FreeParameter>& free, const Residuals& r) {
    std::vector<SearchResult> found(tries.size());
    // Searches write only to their own slot, so no lock is needed. The residuals may enter the
    // same pool again, as forward_figures does, so for_each has to cope with nested calls. tries
    // must not be empty, since the minimum is dereferenced.
    pool.for_each(tries.size(), [&](std::size_t k) { found[k] = least_squares(tries[k].first, free, r, tries[k].second); });
    return *std::min_element(found.begin(), found.end(),
                             [](const SearchResult& a, const SearchResult& b) { return a.cost < b.cost; });
}

SearchResult best_of(ThreadPool& pool, const std::vector<Part>& starts, const std::vector<FreeParameter>& free,
                     const Residuals& r, const Search& search) {
    std::vector<std::pair<Part, Search>> tries;
    for (const Part& p : starts) tries.emplace_back(p, search);
    return best_of(pool, tries, free, r);
}

// A closed-form search, then one on the simulated figures if they are not
// already well inside their tolerances.
Part closed_then_simulated(const FitContext& c, std::vector<Part> starts, const std::vector<FreeParameter>& free,
                           const StageFigures& figures, int simulated_evaluations) {
    const Evaluate closed = [&](const Part& p) { return figures(p, false); };
    const Evaluate simulated = [&](const Part& p) { return figures(p, true); };
    // The closed forms cost little, so each start may use up to 4000 evaluations here, against the
    // 40 or 60 that the callers allow for simulations.
    Part part = best_of(c.pool, starts, free, residuals(closed), Search{4000, 1e-10}).part;
    // One simulation of the winner decides whether the closed form was close enough. If not, a
    // single search goes on from that part, not from the original starts.
    if (worst_share(simulated(part)) < 1.0) return part;
    return least_squares(part, free, residuals(simulated), Search{simulated_evaluations, 1e-6}).part;
}

// --- forward ---

std::vector<FigureResult> forward_figures(const FitContext& c, const Part& part, bool simulate) {
    const auto& tables = c.datasheet.forward;
    std::vector<std::vector<FigureResult>> per_table(tables.size());
    // One task per temperature table. Each fills its own list, and joining the lists by index
    // afterwards keeps the datasheet's order.
    c.pool.for_each(tables.size(), [&](std::size_t k) {
        const ForwardTable& t = tables[k];
        std::vector<double> currents;
        for (const Point& p : t.points) currents.push_back(p.x);
        const auto vf = figure_values(
            simulate, currents, [&](const auto& at) { return simulate_forward(c.simulator, part, t.tj, at); },
            [&](double i) { return forward_closed_form(part, t.tj, i); });
        for (std::size_t j = 0; j < t.points.size(); ++j) {
            // A single unsolved current leaves the whole table without a model value, since
            // simulate_forward returns all or nothing.
            per_table[k].push_back(result(Figure::Vf, forward_condition(t.tj, t.points[j].x), t.points[j].y, t.tolerance,
                                          vf ? std::optional((*vf)[j]) : std::nullopt));
        }
    });
    std::vector<FigureResult> all;
    for (auto& v : per_table) all.insert(all.end(), v.begin(), v.end());
    return all;
}

void fit_forward(const FitContext& c, Part& part) {
    const auto& tables = c.datasheet.forward;
    if (tables.empty()) return;
    double lowest = tables.front().tj;
    bool several_temperatures = false;
    for (const ForwardTable& t : tables) {
        // The comparison comes before lowest is updated, so a descending pair such as 125 then 25
        // is noticed as well as an ascending one.
        several_temperatures = several_temperatures || t.tj != lowest;
        lowest = std::min(lowest, t.tj);
    }
    // The lowest table temperature becomes the reference at which ISAT0 holds. With one
    // temperature, the closed form's exponent is then zero and VGAP has no effect on it, which is
    // why VGAP is freed only when there are several.
    part.set(Param::TEMP0, lowest);
    std::vector<FreeParameter> free{{Param::ISAT0, Scale::Log}, {Param::M}, {Param::RB, Scale::Log}};
    if (several_temperatures) free.push_back({Param::VGAP});
    std::vector<Part> starts;
    // The saturation current and the ideality trade off against each other, so the starts span
    // eight decades of ISAT0 and pair the two small values with M = 1.35 and the large one with
    // 1.05.
    for (double isat : {1e-14, 1e-10, 1e-6}) {
        Part s = part;
        s.set(Param::ISAT0, isat);
        s.set(Param::M, isat < 1e-9 ? 1.35 : 1.05);
        s.set(Param::RB, 1e-2);
        if (several_temperatures) s.set(Param::VGAP, 1.1);
        starts.push_back(s);
    }
    part = closed_then_simulated(c, starts, free, [&](const Part& p, bool sim) { return forward_figures(c, p, sim); }, 60);
}

// --- capacitance ---

std::vector<FigureResult> capacitance_figures(const FitContext& c, const Part& part, bool simulate) {
    std::vector<FigureResult> out;
    // A datasheet without this section gives an empty list, which evaluate_figures can append like
    // the others.
    if (!c.datasheet.capacitance) return out;
    const CapacitanceSection& s = *c.datasheet.capacitance;
    std::vector<double> vr;
    for (const Point& p : s.points) vr.push_back(p.x);
    const auto cj = figure_values(
        simulate, vr, [&](const auto& at) { return simulate_capacitance(c.simulator, part, at); },
        [&](double v) { return capacitance_closed_form(part, v); });
    for (std::size_t k = 0; k < vr.size(); ++k) {
        out.push_back(result(Figure::Cj, fmt::format("vr = {}", shortest_text(vr[k])), s.points[k].y, s.tolerance,
                             cj ? std::optional((*cj)[k]) : std::nullopt));
    }
    return out;
}

void fit_capacitance(const FitContext& c, Part& part) {
    if (!c.datasheet.capacitance) return;
    const auto& points = c.datasheet.capacitance->points;
    std::vector<FreeParameter> free{{Param::C0_JNCT, Scale::Log, 1e-18}};
    // One reading cannot settle four parameters, so with a single point only C0_JNCT is searched
    // and the shape parameters stay as the part has them.
    if (points.size() > 1) free.insert(free.end(), {{Param::VDIFF_JNCT}, {Param::ALPHA_JNCT}, {Param::DELTA_JNCT}});
    std::vector<Part> starts;
    for (double alpha : {0.5, 0.33, 1.0}) {
        Part s = part;
        // The law falls with reverse voltage, so the zero-bias value lies above a reading taken in
        // reverse: a first point of 50 pF starts the search at 100 pF.
        s.set(Param::C0_JNCT, points.front().y * 2.0);
        if (points.size() > 1) {
            s.set(Param::VDIFF_JNCT, 0.6);
            s.set(Param::ALPHA_JNCT, alpha);
            s.set(Param::DELTA_JNCT, 0.05);
        }
        starts.push_back(s);
    }
    part = closed_then_simulated(c, starts, free, [&](const Part& p, bool sim) { return capacitance_figures(c, p, sim); }, 60);
}

// --- thermal ---

std::vector<FigureResult> thermal_figures(const FitContext& c, const Part& part, bool simulate) {
    std::vector<FigureResult> out;
    if (!c.datasheet.thermal) return out;
    const ThermalSection& th = *c.datasheet.thermal;
    if (th.rth_jc) {
        // In the closed form the static resistance is the sum of the two in series, the same limit
        // that zth_closed_form tends to at long times.
        const auto rth = simulate ? simulate_rth(c.simulator, part)
                                  : std::optional(part.value(Param::R_THERM_I) + part.value(Param::R_THERM_C));
        out.push_back(result(Figure::RthJc, "static", th.rth_jc->value, th.rth_jc->tolerance, rth));
    }
    if (th.zth_jc.empty()) return out;
    std::vector<double> times;
    for (const Point& p : th.zth_jc) times.push_back(p.x);
    const auto zth = figure_values(
        simulate, times, [&](const auto& at) { return simulate_zth(c.simulator, part, at); },
        [&](double t) { return zth_closed_form(part, t); });
    for (std::size_t k = 0; k < times.size(); ++k) {
        out.push_back(result(Figure::ZthJc, fmt::format("t = {}", shortest_text(times[k])), th.zth_jc[k].y,
                             th.zth_tolerance, zth ? std::optional((*zth)[k]) : std::nullopt));
    }
    return out;
}

void fit_thermal(const FitContext& c, Part& part) {
    if (!c.datasheet.thermal) return;
    const ThermalSection& th = *c.datasheet.thermal;
    // Without a static value the last point of the curve stands in for it, so the section must
    // hold at least one of the two, and the curve's last point should be near its final level.
    const double rth = th.rth_jc ? th.rth_jc->value : th.zth_jc.back().y;
    if (th.zth_jc.empty()) {
        // Without a curve the split is not seen: the internal resistance keeps its default.
        part.set(Param::R_THERM_C, std::max(rth - part.value(Param::R_THERM_I), 1e-6));
        return;
    }
    const std::vector<FreeParameter> free{{Param::R_THERM_I, Scale::Log}, {Param::R_THERM_C, Scale::Log},
                                          {Param::C_THERM_J, Scale::Log, 1e-9}, {Param::C_THERM_I, Scale::Log, 1e-9}};
    // Starts over the span of the curve: a junction time constant and an
    // internal one from its first time, its middle and its last.
    const double first = th.zth_jc.front().x, last = th.zth_jc.back().x, middle = std::sqrt(first * last);
    std::vector<Part> starts;
    // Nine starts: three splits of the resistance by three pairs of time constants. Each capacity
    // is its time constant over its resistance; with rth = 0.5, share = 0.3 and tau_j = 1e-4 s,
    // R_THERM_I is 0.15 and C_THERM_J about 6.7e-4.
    for (double share : {0.1, 0.3, 0.6}) {
        for (const auto& [tau_j, tau_i] : {std::pair{first, middle}, {first, last}, {middle, last}}) {
            Part s = part;
            s.set(Param::R_THERM_I, share * rth);
            s.set(Param::R_THERM_C, (1.0 - share) * rth);
            s.set(Param::C_THERM_J, tau_j / (share * rth));
            s.set(Param::C_THERM_I, tau_i / ((1.0 - share) * rth));
            starts.push_back(s);
        }
    }
    part = closed_then_simulated(c, starts, free, [&](const Part& p, bool sim) { return thermal_figures(c, p, sim); }, 40);
}

// --- recovery ---

// The part's VF before each recovery test's turn-off; NaN where unsolved.
std::vector<double> recovery_forward_voltages(const FitContext& c, const Part& part) {
    // Each test is solved by itself, so one failure does not spoil the others, and its NaN keeps
    // the list aligned with the tests by index.
    std::vector<double> vf;
    for (const RecoveryTest& t : c.datasheet.recovery) {
        const auto v = simulate_forward(c.simulator, part, t.condition.tj, {t.condition.forward_current});
        vf.push_back(v ? v->front() : NAN);
    }
    return vf;
}

// vf[k] must belong to datasheet.recovery[k]. A test without a finite VF is not simulated, yet its
// targets are still listed, as unsolved, so the number of figures does not depend on success.
std::vector<FigureResult> recovery_figures(const FitContext& c, const Part& part, const std::vector<double>& vf) {
    const auto& tests = c.datasheet.recovery;
    std::vector<std::vector<FigureResult>> per_test(tests.size());
    c.pool.for_each(tests.size(), [&](std::size_t k) {
        const RecoveryTest& t = tests[k];
        const auto run = std::isfinite(vf[k]) ? simulate_recovery_at(c.simulator, part, t.condition, vf[k], t.trr_rule, t.qrr_rule)
                                              : std::nullopt;
        const std::string condition = recovery_condition(t.condition);
        // Only figures the datasheet gives a target for are added; the member pointer picks the
        // matching measured value from the run.
        auto add = [&](Figure f, const std::optional<Target>& target, double RecoveryFigures::*member) {
            if (target) per_test[k].push_back(result(f, condition, target->value, target->tolerance,
                                                     run ? std::optional(run->figures.*member) : std::nullopt));
        };
        add(Figure::Qrr, t.qrr, &RecoveryFigures::qrr);
        add(Figure::Irrm, t.irrm, &RecoveryFigures::irrm);
        add(Figure::Trr, t.trr, &RecoveryFigures::trr);
        add(Figure::Softness, t.softness, &RecoveryFigures::softness);
    });
    std::vector<FigureResult> all;
    for (auto& v : per_test) all.insert(all.end(), v.begin(), v.end());
    return all;
}

// The recovery figures of the parts this stage has simulated, by their four
// recovery parameters (the rest is fixed).  A search starts where another
// ended, and a simulation depends on the part alone, so a part seen before
// is read back instead of simulated again; which thread ran it first does
// not change what is read.
class RecoveryMemo {
public:
    std::vector<FigureResult> figures(const Part& p, const Evaluate& simulate) {
        // The key compares exact values, so even a slightly different part is simulated afresh.
        const Key key{p.value(Param::TAU), p.value(Param::BETA), p.value(Param::DELTA), p.value(Param::SF)};
        {
            std::lock_guard lock(mutex_);
            if (const auto found = seen_.find(key); found != seen_.end()) return found->second;
        }
        // The simulation runs outside the lock so that other threads can go on meanwhile. Two of
        // them may then simulate the same part; emplace keeps the entry that arrived first, and
        // both callers return that one.
        std::vector<FigureResult> f = simulate(p);
        std::lock_guard lock(mutex_);
        return seen_.emplace(key, std::move(f)).first->second;
    }

private:
    using Key = std::array<double, 4>;
    std::mutex mutex_;
    std::map<Key, std::vector<FigureResult>> seen_;
};

// A lifetime from the first test's charge, else from its time.
double lifetime_estimate(const RecoveryTest& t) {
    // A charge of 1e-6 C at 10 A gives 100 ns. The last fallback divides the peak current by the
    // slope, which is a time as well, and needs irrm to be set.
    if (t.qrr) return t.qrr->value / t.condition.forward_current;
    if (t.trr) return t.trr->value / 2.0;
    return t.irrm->value / t.condition.didt;
}

// The parts of the two cheapest searches, the earlier on a tie.
std::vector<Part> best_two(std::vector<SearchResult> found) {
    std::stable_sort(found.begin(), found.end(), [](const SearchResult& a, const SearchResult& b) { return a.cost < b.cost; });
    std::vector<Part> parts;
    for (std::size_t k = 0; k < std::min<std::size_t>(2, found.size()); ++k) parts.push_back(found[k].part);
    return parts;
}

void fit_recovery(const FitContext& c, Part& part) {
    if (c.datasheet.recovery.empty()) return;
    part.set(Param::TYPE_DYN, 2);
    const double tau = lifetime_estimate(c.datasheet.recovery.front());
    // TAU has to stay first: the lifetime-only searches below take it as free.front().
    const std::vector<FreeParameter> free{{Param::TAU, Scale::Log, 1e-12}, {Param::BETA}, {Param::DELTA}, {Param::SF, Scale::Log}};
    struct Shape {
        double tau_factor, beta, delta, sf;
    };
    std::vector<Part> starts;
    for (const Shape& s : {Shape{1.0, 0.95, 0.1, 5.0}, Shape{0.5, 0.8, 0.3, 1.0}, Shape{2.0, 0.9, 0.5, 0.5},
                           Shape{1.0, 0.6, 0.2, 2.0}}) {
        Part p = part;
        p.set(Param::TAU, tau * s.tau_factor);
        p.set(Param::BETA, s.beta);
        p.set(Param::DELTA, s.delta);
        p.set(Param::SF, s.sf);
        starts.push_back(p);
    }
    // Solved once for the whole stage, since the searches move only the four recovery parameters
    // and these leave VF alone.
    const std::vector<double> vf = recovery_forward_voltages(c, part);
    // The memo must not outlive this call: its key leaves out the other parameters, so figures
    // kept from a part with a different forward fit would be taken for this one's.
    RecoveryMemo memo;
    const Evaluate simulate = [&](const Part& p) { return recovery_figures(c, p, vf); };
    const Residuals r = residuals([&](const Part& p) { return memo.figures(p, simulate); });
    // The lifetime first, for each shape (the charge follows it most), then
    // all four from the two best of those.
    std::vector<SearchResult> lifetimes(starts.size());
    c.pool.for_each(starts.size(), [&](std::size_t k) {
        // A short search of at most 12 evaluations with a first step of 50 %, enough to rank the
        // shapes before the dearer searches over four parameters.
        lifetimes[k] = least_squares(starts[k], {free.front()}, r, Search{12, 1e-3, 0.5});
    });
    part = best_of(c.pool, best_two(lifetimes), free, r, Search{50, 1e-4}).part;
    // Two polishes of the best side by side: a first step of 5 %, and one of
    // 20 % that can step over the figures' small stairs into a lower valley.
    part = best_of(c.pool, {{part, Search{80, 1e-7, 0.05}}, {part, Search{80, 1e-7, 0.2}}}, free, r).part;
}

void apply_package(const Datasheet& d, Part& part) {
    if (d.stray_l) part.set(Param::L, *d.stray_l);
    if (d.vrrm) part.set(Param::VNOM, *d.vrrm);
}

}  // namespace

std::string forward_condition(double tj, double current) {
    return fmt::format("tj = {}, if = {}", shortest_text(tj), shortest_text(current));
}

std::string recovery_condition(const RecoveryCondition& c) {
    return fmt::format("if = {}, didt = {}, vr = {}, tj = {}", shortest_text(c.forward_current), shortest_text(c.didt),
                       shortest_text(c.reverse_voltage), shortest_text(c.tj));
}

std::vector<FigureResult> evaluate_figures(const FitContext& c, const Part& part) {
    std::vector<FigureResult> all = forward_figures(c, part, true);
    const std::vector<double> vf = recovery_forward_voltages(c, part);
    // All of these are simulated, never taken from the closed forms, and recovery comes before
    // thermal here although it is fitted after it.
    for (auto&& more : {capacitance_figures(c, part, true), recovery_figures(c, part, vf), thermal_figures(c, part, true)})
        all.insert(all.end(), more.begin(), more.end());
    return all;
}

FitResult fit_datasheet(const FitContext& c) {
    Part part;
    // The package values go in first because the model card of each later test circuit is written
    // from this part.
    apply_package(c.datasheet, part);
    fit_forward(c, part);
    fit_capacitance(c, part);
    fit_thermal(c, part);
    fit_recovery(c, part);
    return {part, evaluate_figures(c, part)};
}

}  // namespace fit
