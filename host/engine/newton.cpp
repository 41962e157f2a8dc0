// Newton's method and its homotopies for hard operating points: gmin
// stepping (a shunt to ground everywhere, reduced to none) and source
// stepping (every source ramped up from zero).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/condense.h"
#include "engine/device_loads.h"
#include "engine/error.h"
#include "engine/numbers.h"
#include "engine/system.h"

namespace hostsim {
namespace {

bool converged(const NewtonOutcome& o) { return o.status == NewtonOutcome::Status::Converged; }

thread_local std::function<void(const NewtonSolve&)> solve_watch;

// The update for the right-hand side in dx, shown to the watch if there is one.
void solve_and_show(LinearSolver& solver, const SparsePattern& pattern, const std::vector<double>& jacobian,
                    const std::vector<double>& tolerance, std::vector<double>& dx) {
    if (!solve_watch) {
        solver.solve(dx);
        return;
    }
    const std::vector<double> rhs = dx;
    solver.solve(dx);
    const auto* condensed = dynamic_cast<const CondensedSolver*>(&solver);
    solve_watch({pattern, jacobian, rhs, dx, tolerance, condensed != nullptr ? condensed->eliminated() : 0});
}

}  // namespace

// The residual that errors of the unknowns within their tolerances `tol`
// would leave in row i: the sum over the row of |J(i, j)| tol(j), in column
// order.  A stiff linear term (a capacitor's C/h) makes a small error of a
// node voltage a large current; measured against the row's own currents
// alone such a residual would look unconverged, though Newton's next
// correction is far inside the voltage's tolerance.
double System::NewtonWork::allowance(std::size_t i) const {
    double sum = 0.0;
    for (int k = row_start[i]; k < row_start[i + 1]; ++k) {
        const auto entry = static_cast<std::size_t>(k);
        sum += std::fabs(jacobian[static_cast<std::size_t>(row_slot[entry])]) * tol[static_cast<std::size_t>(row_column[entry])];
    }
    return sum;
}

// The tolerance of row i's residual.  The allowance can only widen it, so it
// is summed only for a residual beyond the row's own tolerance.
double System::NewtonWork::residual_tolerance(std::size_t i, const Options& o) const {
    const double own = own_tolerance(i, o);
    return std::fabs(f[i]) <= own ? own : std::max(own, allowance(i));
}

void System::NewtonWork::note_moved_columns(bool first, std::size_t begin, std::size_t end,
                                            const SparsePattern& pattern) {
    char* moved = column_moved.data();
    if (first) {
        std::fill(moved + begin, moved + end, 1);
        return;
    }
    std::fill(moved + begin, moved + end, 0);
    const double* now = jacobian.data();
    const double* before = previous_jacobian.data();
    const int* column = slot_column.data();
    const auto slots_end = static_cast<std::size_t>(pattern.column_start()[end]);
    for (auto k = static_cast<std::size_t>(pattern.column_start()[begin]); k < slots_end; ++k) {
        if (now[k] != before[k]) moved[column[k]] = 1;
    }
}

void System::NewtonWork::keep_jacobian() { jacobian.swap(previous_jacobian); }

// A device's internal unknown i has its own equation, row i.  Its update
// moves that equation's diagonal term by J(i, i) dx(i), which is measured
// against reltol times the sum of the equation's other linear terms (the
// row's floor added).  A current-controlled junction's own equation is its
// law: the junction voltage against the law's voltage of its current, so
// its current's update is measured as the junction voltage it stands for,
// as SPICE measures a junction's voltage.  Held to its own tolerance
// instead, the current asked for a junction voltage within reltol times
// the thermal voltage, 20 times inside reltol times a forward junction
// voltage.
double System::NewtonWork::update_in_own_equation(std::size_t i, const std::vector<double>& x, const Options& o) const {
    double diagonal = 0.0, others = 0.0;
    for (int k = row_start[i]; k < row_start[i + 1]; ++k) {
        const auto entry = static_cast<std::size_t>(k);
        const auto column = static_cast<std::size_t>(row_column[entry]);
        const double value = jacobian[static_cast<std::size_t>(row_slot[entry])];
        if (column == i) {
            diagonal = value;
        } else {
            others += value * (x[column] + dx[column]);
        }
    }
    const double tolerance = o.reltol * std::fabs(others) + residual_floor[i];
    return std::fabs(diagonal * dx[i]) / tolerance;
}

void watch_newton_solves(std::function<void(const NewtonSolve&)> watch) { solve_watch = std::move(watch); }

void System::NewtonWork::prepare(const std::vector<Unknown>& unknowns, const Options& o, const SparsePattern& pattern) {
    const std::size_t n = unknowns.size();
    for (auto* v : {&f, &scale, &dx, &tol, &update_floor, &residual_floor, &previous_update}) v->resize(n);
    jacobian.resize(static_cast<std::size_t>(pattern.nonzeros()));
    previous_jacobian.resize(jacobian.size());
    column_moved.resize(n);
    slot_column.resize(jacobian.size());
    pattern.for_each_entry([&](int, int column, int k) { slot_column[static_cast<std::size_t>(k)] = column; });
    index_rows(pattern);
    for (std::size_t i = 0; i < n; ++i) {
        const UnknownKind kind = unknowns[i].kind;
        update_floor[i] = kind == UnknownKind::Voltage ? o.vntol : o.abstol;
        // Node rows are currents; branch rows of sources and inductors are voltages.
        residual_floor[i] = kind == UnknownKind::Current ? o.vntol : o.abstol;
    }
}

// Each row's entries as slots of the compressed columns, in column order.
void System::NewtonWork::index_rows(const SparsePattern& pattern) {
    const auto n = static_cast<std::size_t>(pattern.size());
    row_start.assign(n + 1, 0);
    for (int r : pattern.row_index()) ++row_start[static_cast<std::size_t>(r) + 1];
    for (std::size_t i = 0; i < n; ++i) row_start[i + 1] += row_start[i];
    row_slot.resize(pattern.row_index().size());
    row_column.resize(pattern.row_index().size());
    std::vector<int> next(row_start.begin(), row_start.end() - 1);
    pattern.for_each_entry([&](int row, int column, int k) {
        const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(row)]++);
        row_slot[at] = k;
        row_column[at] = column;
    });
}

// Whether every row's residual at the point just assembled lies within its
// tolerance, the unknowns' tolerances taken at x.
bool System::residual_within_tolerance(const std::vector<double>& x) {
    const Options& o = circuit_.options();
    NewtonWork& w = newton_work_;
    for (std::size_t i = 0; i < x.size(); ++i) w.tol[i] = o.reltol * std::fabs(x[i]) + w.update_floor[i];
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(std::fabs(w.f[i]) <= w.residual_tolerance(i, o))) return false;
    }
    return true;
}

// An operating point always looks twice: a device reads values of its
// previous call there (the charge of its junction current).  In a transient
// only devices whose history is seen need the second look.
bool System::takes_second_look(const Point& p) const {
    return p.step == 0.0 ||
           std::any_of(devices_.begin(), devices_.end(), [](const DeviceElement* d) { return d->keeps_seen_history(); });
}

void System::UpdateJudgement::merge(const UpdateJudgement& o) {
    worst_update = std::max(worst_update, o.worst_update);
    worst_before = std::max(worst_before, o.worst_before);
    worst_residual = std::max(worst_residual, o.worst_residual);
    // The first unknown of the largest ratio, as judging them in order finds it.
    if (o.worst >= 0 && (o.worst_ratio > worst_ratio || (o.worst_ratio == worst_ratio && o.worst < worst))) {
        worst_ratio = o.worst_ratio;
        worst = o.worst;
    }
    if (o.not_finite >= 0 && (not_finite < 0 || o.not_finite < not_finite)) not_finite = o.not_finite;
}

void System::NewtonWork::judge_updates(std::size_t begin, std::size_t end, const std::vector<double>& x,
                                       const std::vector<Unknown>& unknowns, const Options& o, UpdateJudgement& out) {
    // In scalars, which stay in registers.
    double worst_ratio = out.worst_ratio, worst_update = out.worst_update, worst_before = out.worst_before,
           worst_residual = out.worst_residual;
    int worst = out.worst;
    for (std::size_t i = begin; i < end; ++i) {
        if (!std::isfinite(dx[i])) {
            out.not_finite = static_cast<int>(i);
            break;
        }
        const double xi = x[i] + dx[i];
        const double update_tol = o.reltol * std::max(std::fabs(x[i]), std::fabs(xi)) + update_floor[i];
        const double update = std::fabs(dx[i]) / update_tol;
        const double residual = std::fabs(f[i]) / residual_tolerance(i, o);
        double tested = column_moved[i] != 0 ? update : 0.0;
        if (tested > 1.0 && unknowns[i].kind == UnknownKind::Internal) {
            tested = std::min(tested, update_in_own_equation(i, x, o));
        }
        if (column_moved[i] != 0) worst_before = std::max(worst_before, previous_update[i]);
        previous_update[i] = update;
        worst_update = std::max(worst_update, tested);
        worst_residual = std::max(worst_residual, residual);
        const double ratio = std::max(tested, residual);
        if (ratio > worst_ratio) {
            worst_ratio = ratio;
            worst = static_cast<int>(i);
        }
    }
    out.worst_ratio = worst_ratio;
    out.worst_update = worst_update;
    out.worst_before = worst_before;
    out.worst_residual = worst_residual;
    out.worst = worst;
}

// The update test over every unknown, each part of the device loads' on
// its own thread, x left as it is.
System::UpdateJudgement System::judge_updates(const std::vector<double>& x) {
    NewtonWork& w = newton_work_;
    const Options& o = circuit_.options();
    const unsigned parts = load_parts();
    w.judgements.assign(parts, UpdateJudgement{});
    const auto judge = [&](unsigned part, std::size_t begin, std::size_t end) {
        UpdateJudgement& j = w.judgements[part];
        if (j.not_finite < 0) w.judge_updates(begin, end, x, unknowns_, o, j);
    };
    for_each_run(device_loads_.get(), DeviceLoads::Items::Unknowns, unknowns_.size(), judge);
    UpdateJudgement all = w.judgements[0];
    for (unsigned t = 1; t < parts; ++t) all.merge(w.judgements[t]);
    return all;
}

NewtonOutcome System::newton(std::vector<double>& x, const Point& p, int max_iterations) {
    const Options& o = circuit_.options();
    const std::size_t n = unknowns_.size();
    NewtonWork& w = newton_work_;
    if (w.f.size() != n) w.prepare(unknowns_, o, pattern_);
    std::vector<double>& f = w.f;
    std::vector<double>& jac = w.jacobian;
    std::vector<double>& dx = w.dx;
    NewtonOutcome out;
    // An iterate whose update and residual passed is accepted only when the
    // devices, shown the corrected point, leave a residual within tolerance
    // there too: a device that reads part of its solution back one call late
    // (a junction temperature) may otherwise pass the test at a point it has
    // never been evaluated at consistently.
    bool passed = false;
    const bool second_look = takes_second_look(p);
    // Whether the Jacobian shows every dependence of the equations (see the
    // update test below).
    const bool jacobian_complete = p.step > 0.0 && !history_reaches_equations();
    for (int it = 1;; ++it) {
        if (passed && !second_look) {
            out.status = NewtonOutcome::Status::Converged;
            return out;
        }
        // The Jacobian of the iteration before is kept by trading buffers
        // with the one the assembly overwrites.
        if (jacobian_complete && it > 1) w.keep_jacobian();
        const auto request = assemble(x, p, f, jac, w.scale);
        if (request.asked) return out.ask(request.step);
        hold_rows(f, jac);
        if (passed && residual_within_tolerance(x)) {
            out.status = NewtonOutcome::Status::Converged;
            return out;
        }
        if (it > max_iterations) break;
        out.iterations = it;
        const auto prepare_update = [&](unsigned, std::size_t begin, std::size_t end) {
            if (jacobian_complete || it == 1) w.note_moved_columns(it == 1, begin, end, pattern_);
            for (std::size_t i = begin; i < end; ++i) {
                dx[i] = -f[i];
                w.tol[i] = o.reltol * std::fabs(x[i]) + w.update_floor[i];
            }
        };
        for_each_run(device_loads_.get(), DeviceLoads::Items::Unknowns, n, prepare_update);
        if (!solver_->factor(jac)) {
            out.status = NewtonOutcome::Status::Singular;
            out.worst = solver_->singular_column();
            return out;
        }
        solve_and_show(*solver_, pattern_, jac, w.tol, dx);
        // The update test.  An unknown whose column of the Jacobian has not
        // changed since the iteration before enters the equations linearly
        // (a branch current, a device's series current or stored charge):
        // the residual after the step is the linearisation error of the
        // other unknowns' terms alone, so its own update measures no error
        // of the iterate.  It is judged by the residuals, and the unknowns
        // whose columns moved by their updates.  A charge-storage device's
        // series current carries the rate of its diffusion charge and moves
        // by 1 + 1.5 TAU / h times its junction current's update: held to
        // its own tolerance it asked for a junction current 50 times inside
        // the junction current's: Gear-2 took 3.2 iterations per step tried
        // on a bank of such rectifiers, 2.6 with the rules here, where
        // ngspice, which tests node voltages only, takes 2.25.
        //
        // Where the tested updates shrink fast, the iterate's error is less
        // than its last update: for a contraction by theta per iteration it
        // is at most theta / (1 - theta) times that update, which is tested
        // for theta below 1/2, the update itself otherwise.
        //
        // Both rules need a Jacobian that shows every dependence.  At an
        // operating point the devices read values of their previous call,
        // and a device whose history reaches its equations (a self-heated
        // junction, a recovery waveform) reads part of its solution one call
        // late: there every update is tested.
        const UpdateJudgement judged = judge_updates(x);
        if (judged.not_finite >= 0) {
            out.status = NewtonOutcome::Status::NotConverged;
            out.worst = judged.not_finite;
            return out;
        }
        if (judged.worst >= 0) out.worst = judged.worst;
        const auto update = [&](unsigned, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) x[i] += dx[i];
        };
        for_each_run(device_loads_.get(), DeviceLoads::Items::Unknowns, n, update);
        const double worst_update = judged.worst_update, worst_before = judged.worst_before;
        double error_per_update = 1.0;
        if (jacobian_complete && it > 1 && worst_update < 0.5 * worst_before) {
            const double theta = worst_update / worst_before;
            error_per_update = theta / (1.0 - theta);
        }
        passed = judged.worst_residual <= 1.0 && worst_update * error_per_update <= 1.0;
    }
    out.status = NewtonOutcome::Status::NotConverged;
    return out;
}

void System::throw_singular(int column, const std::string& what, int line_of_analysis) const {
    if (column >= 0 && column < size()) {
        const Unknown& u = unknowns_[static_cast<std::size_t>(column)];
        int line = u.line;
        if (line == 0) {
            // A node: name the first element that touches it.
            for (std::size_t k = 0; k < circuit_.netlist().elements.size() && line == 0; ++k) {
                for (int node : circuit_.nodes_of(k)) {
                    if (node == column) line = circuit_.netlist().elements[k].line;
                }
            }
        }
        throw SimError(circuit_.netlist().at(line),
                       fmt::format("{}: singular matrix: {} is not determined (a loop of voltage sources or inductors, "
                                   "a cut set of current sources or capacitors, or a device with no equation for it)",
                                   what, u.name));
    }
    throw SimError(circuit_.netlist().at(line_of_analysis), what + ": singular matrix");
}

bool System::gmin_stepping(std::vector<double>& x, const Point& base, int limit) {
    Point p = base;
    p.gmin = 1e-2;
    if (!converged(newton(x, p, limit))) return false;
    double factor = 10.0;
    while (p.gmin > 0.0 && factor > 1.01) {
        const double next = p.gmin / factor < 1e-13 ? 0.0 : p.gmin / factor;
        std::vector<double> saved = x;
        Point q = p;
        q.gmin = next;
        if (converged(newton(x, q, limit))) {
            p.gmin = next;
            factor = std::min(factor * 2.0, 10.0);
        } else {
            x = saved;
            factor = std::sqrt(factor);
        }
    }
    return p.gmin == 0.0;
}

bool System::source_stepping(std::vector<double>& x, const Point& base, int limit) {
    Point p = base;
    p.source_scale = 0.0;
    if (!converged(newton(x, p, limit))) return false;
    double scale = 0.0, step = 0.1;
    while (scale < 1.0 && step > 1e-4) {
        const double next = std::min(1.0, scale + step);
        std::vector<double> saved = x;
        p.source_scale = next;
        if (converged(newton(x, p, limit))) {
            scale = next;
            step *= 1.5;
        } else {
            x = saved;
            step *= 0.25;
        }
    }
    return scale >= 1.0;
}

void System::throw_overheated(std::size_t device, double temperature, const std::string& what) const {
    const DeviceElement& d = *devices_[device];
    throw SimError(circuit_.netlist().at(d.element().line),
                   fmt::format("{}: {}: the junction heats past the {} degrees C up to which the model holds (it "
                               "reached {} degrees C); the device cannot carry this point",
                               what, d.element().name, format_number(UDM_HOTTEST_JUNCTION),
                               format_number(temperature)));
}

void System::check_junction_temperatures(const std::string& what) {
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        const double t = junction_temperature(*devices_[d]);
        if (t > UDM_HOTTEST_JUNCTION) throw_overheated(d, t, what);
    }
}

bool System::solve_dc_by_any(std::vector<double>& x, const Point& base, NewtonOutcome& first) {
    const int limit = circuit_.options().itl1;
    const std::vector<double> start = x;
    first = newton(x, base, limit);
    if (converged(first)) return true;
    if (first.status == NewtonOutcome::Status::Singular && devices_.empty()) return false;
    x = start;
    if (lagged_stepping(x, base, limit)) return true;
    // A junction that heats past the hottest the model holds has no point
    // for the other homotopies to find either.
    if (overheat_.device >= 0) return false;
    for (auto stepping : {&System::gmin_stepping, &System::source_stepping}) {
        x = start;
        if ((this->*stepping)(x, base, limit)) return true;
    }
    return false;
}

void System::solve_dc_at_fixed_states(std::vector<double>& x, const Point& base, const std::string& what, int line) {
    NewtonOutcome r;
    if (solve_dc_by_any(x, base, r)) {
        check_junction_temperatures(what);
        return;
    }

    if (r.status == NewtonOutcome::Status::Singular) throw_singular(r.worst, what, line);
    if (overheat_.device >= 0) throw_overheated(static_cast<std::size_t>(overheat_.device), overheat_.temperature, what);
    const std::string slowest = r.worst >= 0 ? unknowns_[static_cast<std::size_t>(r.worst)].name : "?";
    throw SimError(circuit_.netlist().at(line), fmt::format("{}: no convergence (Newton, lagged, gmin and source "
                                                         "stepping all failed; slowest unknown {})",
                                                         what, slowest));
}

}  // namespace hostsim
