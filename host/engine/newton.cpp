// Newton's method and its homotopies for hard operating points: gmin
// stepping (a shunt to ground everywhere, reduced to none) and source
// stepping (every source ramped up from zero).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/system.h"

namespace hostsim {
namespace {

bool converged(const NewtonOutcome& o) { return o.status == NewtonOutcome::Status::Converged; }

// Per row, the residual that errors of the unknowns within their tolerances
// `tol` would leave: sum over the row of |J(i, j)| tol(j).  A stiff linear
// term (a capacitor's C/h) makes a small error of a node voltage a large
// current; measured against the row's own currents alone such a residual
// would look unconverged, though Newton's next correction is far inside the
// voltage's tolerance.
void residual_allowance(const SparsePattern& pattern, const std::vector<double>& jacobian,
                        const std::vector<double>& tol, std::vector<double>& allowance) {
    std::fill(allowance.begin(), allowance.end(), 0.0);
    const auto& start = pattern.column_start();
    const auto& rows = pattern.row_index();
    for (int j = 0; j < pattern.size(); ++j) {
        const double t = tol[static_cast<std::size_t>(j)];
        for (int k = start[static_cast<std::size_t>(j)]; k < start[static_cast<std::size_t>(j) + 1]; ++k) {
            allowance[static_cast<std::size_t>(rows[static_cast<std::size_t>(k)])] +=
                std::fabs(jacobian[static_cast<std::size_t>(k)]) * t;
        }
    }
}

}  // namespace

void System::NewtonWork::prepare(const std::vector<Unknown>& unknowns, const Options& o, std::size_t nonzeros) {
    const std::size_t n = unknowns.size();
    for (auto* v : {&f, &scale, &dx, &tol, &allowance, &update_floor, &residual_floor}) v->resize(n);
    jacobian.resize(nonzeros);
    for (std::size_t i = 0; i < n; ++i) {
        const UnknownKind kind = unknowns[i].kind;
        update_floor[i] = kind == UnknownKind::Voltage ? o.vntol : o.abstol;
        // Node rows are currents; branch rows of sources and inductors are voltages.
        residual_floor[i] = kind == UnknownKind::Current ? o.vntol : o.abstol;
    }
}

NewtonOutcome System::newton(std::vector<double>& x, const Point& p, int max_iterations) {
    const Options& o = circuit_.options();
    const std::size_t n = unknowns_.size();
    NewtonWork& w = newton_work_;
    if (w.f.size() != n) w.prepare(unknowns_, o, static_cast<std::size_t>(pattern_.nonzeros()));
    std::vector<double>& f = w.f;
    std::vector<double>& jac = w.jacobian;
    std::vector<double>& scale = w.scale;
    std::vector<double>& dx = w.dx;
    std::vector<double>& tol = w.tol;
    std::vector<double>& allowance = w.allowance;
    NewtonOutcome out;
    for (int it = 1; it <= max_iterations; ++it) {
        out.iterations = it;
        const auto request = assemble(x, p, f, jac, scale);
        if (request.asked) return out.ask(request.step);
        if (!solver_->factor(jac)) {
            out.status = NewtonOutcome::Status::Singular;
            out.worst = solver_->singular_column();
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) {
            dx[i] = -f[i];
            tol[i] = o.reltol * std::fabs(x[i]) + w.update_floor[i];
        }
        residual_allowance(pattern_, jac, tol, allowance);
        solver_->solve(dx);
        bool done = true;
        double worst_ratio = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(dx[i])) {
                out.status = NewtonOutcome::Status::NotConverged;
                out.worst = static_cast<int>(i);
                return out;
            }
            const double xi = x[i] + dx[i];
            const double update_tol = o.reltol * std::max(std::fabs(x[i]), std::fabs(xi)) + w.update_floor[i];
            const double residual_tol = std::max(o.reltol * scale[i] + w.residual_floor[i], allowance[i]);
            const double ratio = std::max(std::fabs(dx[i]) / update_tol, std::fabs(f[i]) / residual_tol);
            if (ratio > 1.0) done = false;
            if (ratio > worst_ratio) {
                worst_ratio = ratio;
                out.worst = static_cast<int>(i);
            }
            x[i] = xi;
        }
        if (done) {
            // The devices see the accepted solution once more, so that their
            // outputs and bookkeeping belong to it rather than to the
            // iterate before the last correction.
            if (!devices_.empty()) {
                const auto last = visit_devices(x, p);
                if (last.asked) return out.ask(last.step);
            }
            out.status = NewtonOutcome::Status::Converged;
            return out;
        }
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

void System::solve_dc(std::vector<double>& x, const Point& base, const std::string& what, int line) {
    const int limit = circuit_.options().itl1;
    const std::vector<double> start = x;
    const NewtonOutcome r = newton(x, base, limit);
    if (converged(r)) return;
    if (r.status == NewtonOutcome::Status::Singular && devices_.empty()) throw_singular(r.worst, what, line);

    x = start;
    if (gmin_stepping(x, base, limit)) return;
    x = start;
    if (source_stepping(x, base, limit)) return;

    if (r.status == NewtonOutcome::Status::Singular) throw_singular(r.worst, what, line);
    const std::string slowest = r.worst >= 0 ? unknowns_[static_cast<std::size_t>(r.worst)].name : "?";
    throw SimError(circuit_.netlist().at(line), fmt::format("{}: no convergence (Newton, gmin stepping and source "
                                                         "stepping all failed; slowest unknown {})",
                                                         what, slowest));
}

}  // namespace hostsim
