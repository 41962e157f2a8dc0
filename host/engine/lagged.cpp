// Lagged stepping: an operating point for devices that read part of their
// own solution back one call late.
//
// A device's lagged unknowns are those of its internal unknowns that no
// equation outside their own group uses in the Jacobian (the plug-in's
// thermal nodes: the junction's temperature reaches its electrical
// equations only through its next call).  Newton then never sees how the
// rest depends on them, and the coupling converges as a fixed-point
// iteration whose factor is the loop gain from these unknowns through the
// rest back to them (a junction's rise times d(power)/d(rise)).  Where that
// gain exceeds one in magnitude, as in a junction driven by a large current
// through a large thermal resistance, the iterates swing ever wider.
//
// Here the lagged unknowns are held while Newton solves the rest, and their
// own rows' residual, as a function of the held values, is driven to zero
// by Broyden's method from the devices' own Jacobian of those rows: the
// dependence Newton misses is of low rank (one power per junction), and the
// secant updates learn it.
#include <algorithm>
#include <cmath>

#include "engine/system.h"

namespace hostsim {

// The secant model of a block's rows: a small dense square matrix, row-major.
struct SecantModel {
    std::size_t n = 0;
    std::vector<double> a;
    double& at(std::size_t i, std::size_t j) { return a[i * n + j]; }
    double at(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

// The lagged unknowns of all devices with the secant model of their rows: one
// block per device (the dependence Newton misses runs through each device's
// own power; the circuit couples the devices far more weakly).
struct LaggedBlock {
    std::vector<int> unknowns;
    SecantModel model;  // d(residual)/d(held values), as learnt
};

namespace {

constexpr int kRounds = 60;
constexpr int kHalvings = 12;

bool converged(const NewtonOutcome& o) { return o.status == NewtonOutcome::Status::Converged; }

// Solves m y = b by Gaussian elimination with partial pivoting; false when m
// is singular.
bool solve_dense(SecantModel m, std::vector<double>& b) {
    const std::size_t n = m.n;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        for (std::size_t i = k + 1; i < n; ++i) {
            if (std::fabs(m.at(i, k)) > std::fabs(m.at(pivot, k))) pivot = i;
        }
        if (m.at(pivot, k) == 0.0) return false;
        for (std::size_t j = 0; j < n; ++j) std::swap(m.at(k, j), m.at(pivot, j));
        std::swap(b[k], b[pivot]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double factor = m.at(i, k) / m.at(k, k);
            for (std::size_t j = k; j < n; ++j) m.at(i, j) -= factor * m.at(k, j);
            b[i] -= factor * b[k];
        }
    }
    for (std::size_t k = n; k-- > 0;) {
        for (std::size_t j = k + 1; j < n; ++j) b[k] -= m.at(k, j) * b[j];
        b[k] /= m.at(k, k);
    }
    return std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); });
}

// The held rows' residuals of all blocks, in block order.
std::vector<double> held_residual(const std::vector<LaggedBlock>& blocks, const std::vector<double>& residual) {
    std::vector<double> r;
    for (const LaggedBlock& b : blocks) {
        for (int u : b.unknowns) r.push_back(residual[static_cast<std::size_t>(u)]);
    }
    return r;
}

double norm(const std::vector<double>& v) {
    double sum = 0.0;
    for (double e : v) sum += e * e;
    return std::sqrt(sum);
}

// Broyden's update of each block's model along the step s that changed the
// residual by dr (both in block order).
void learn(std::vector<LaggedBlock>& blocks, const std::vector<double>& s, const std::vector<double>& dr) {
    std::size_t at = 0;
    for (LaggedBlock& b : blocks) {
        const std::size_t m = b.unknowns.size();
        double ss = 0.0;
        for (std::size_t j = 0; j < m; ++j) ss += s[at + j] * s[at + j];
        if (ss > 0.0) {
            for (std::size_t i = 0; i < m; ++i) {
                double predicted = 0.0;
                for (std::size_t j = 0; j < m; ++j) predicted += b.model.at(i, j) * s[at + j];
                const double miss = dr[at + i] - predicted;
                for (std::size_t j = 0; j < m; ++j) b.model.at(i, j) += miss * s[at + j] / ss;
            }
        }
        at += m;
    }
}

// The step of the held values that the models give for the residual r;
// empty when a model is singular.
std::vector<double> secant_step(const std::vector<LaggedBlock>& blocks, const std::vector<double>& r) {
    std::vector<double> step;
    std::size_t at = 0;
    for (const LaggedBlock& b : blocks) {
        std::vector<double> part(r.begin() + static_cast<std::ptrdiff_t>(at),
                                 r.begin() + static_cast<std::ptrdiff_t>(at + b.unknowns.size()));
        for (double& e : part) e = -e;
        if (!solve_dense(b.model, part)) return {};
        step.insert(step.end(), part.begin(), part.end());
        at += b.unknowns.size();
    }
    return step;
}

}  // namespace

std::vector<std::vector<int>> System::lagged_blocks() const {
    std::vector<std::vector<int>> blocks;
    for (DeviceElement* d : devices_) {
        const auto internal = d->internal_unknowns();
        const auto& entries = d->instance().entries();
        // Variables 0 and 1 are the pins; start from every internal one and
        // drop each that a row outside the group uses, until none is.
        std::vector<char> lagged(internal.size() + 2, 1);
        lagged[0] = lagged[1] = 0;
        for (bool dropped = true; dropped;) {
            dropped = false;
            for (const auto& e : entries) {
                const auto row = static_cast<std::size_t>(e.row), column = static_cast<std::size_t>(e.column);
                if (lagged[column] != 0 && lagged[row] == 0) {
                    lagged[column] = 0;
                    dropped = true;
                }
            }
        }
        std::vector<int> block;
        for (std::size_t v = 2; v < lagged.size(); ++v) {
            if (lagged[v] != 0) block.push_back(internal[v - 2]);
        }
        if (!block.empty()) blocks.push_back(block);
    }
    return blocks;
}

void System::hold_rows(std::vector<double>& f, std::vector<double>& jacobian) {
    if (!hold_.active) return;
    pattern_.for_each_entry([&](int row, int column, int k) {
        if (hold_.held[static_cast<std::size_t>(row)] == 0) return;
        hold_.jacobian[static_cast<std::size_t>(k)] = jacobian[static_cast<std::size_t>(k)];
        jacobian[static_cast<std::size_t>(k)] = row == column ? 1.0 : 0.0;
    });
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (hold_.held[i] == 0) continue;
        hold_.residual[i] = f[i];
        f[i] = 0.0;
    }
}

namespace {

// Newton, then gmin stepping, from x (the first solution, at the held values
// of the start); x is the solution when true.
bool solve_rest(System& system, std::vector<double>& x, const Point& p, int limit) {
    const std::vector<double> start = x;
    if (converged(system.newton(x, p, limit))) return true;
    x = start;
    return system.gmin_stepping(x, p, limit);
}

// Whether each move of a held value is within Newton's tolerance of an update.
bool within_tolerance(const std::vector<LaggedBlock>& blocks, const std::vector<double>& step,
                      const std::vector<double>& x, const Options& o) {
    std::size_t at = 0;
    for (const LaggedBlock& b : blocks) {
        for (int u : b.unknowns) {
            if (std::fabs(step[at++]) > o.reltol * std::fabs(x[static_cast<std::size_t>(u)]) + o.abstol) return false;
        }
    }
    return true;
}

void move_held(const std::vector<LaggedBlock>& blocks, const std::vector<double>& step, std::vector<double>& x) {
    std::size_t at = 0;
    for (const LaggedBlock& b : blocks) {
        for (int u : b.unknowns) x[static_cast<std::size_t>(u)] += step[at++];
    }
}

}  // namespace

double System::junction_temperature(DeviceElement& d) {
    const int index = d.instance().lookup_output("TEMP_JNCT");
    return index > 0 ? d.instance().read_output(index) : 0.0;
}

std::vector<LaggedBlock> System::hold_lagged() {
    std::vector<LaggedBlock> blocks;
    hold_.held.assign(unknowns_.size(), 0);
    hold_.residual.assign(unknowns_.size(), 0.0);
    hold_.jacobian.assign(static_cast<std::size_t>(pattern_.nonzeros()), 0.0);
    for (auto& unknowns : lagged_blocks()) {
        for (int u : unknowns) hold_.held[static_cast<std::size_t>(u)] = 1;
        blocks.push_back({std::move(unknowns), {}});
    }
    return blocks;
}

void System::model_from_devices(std::vector<LaggedBlock>& blocks) const {
    for (LaggedBlock& b : blocks) {
        const std::size_t m = b.unknowns.size();
        b.model = SecantModel{m, std::vector<double>(m * m, 0.0)};
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j) {
                const int slot = pattern_.slot(b.unknowns[i], b.unknowns[j]);
                if (slot >= 0) b.model.at(i, j) = hold_.jacobian[static_cast<std::size_t>(slot)];
            }
        }
    }
}

void System::note_overheat() {
    for (std::size_t d = 0; d < devices_.size(); ++d) {
        const double t = junction_temperature(*devices_[d]);
        if (t > UDM_HOTTEST_JUNCTION && t > overheat_.temperature) overheat_ = {static_cast<int>(d), t};
    }
}

bool System::lagged_stepping(std::vector<double>& x, const Point& p, int limit) {
    overheat_ = {};
    std::vector<LaggedBlock> blocks = hold_lagged();
    if (blocks.empty()) return false;
    struct Release {
        Hold& hold;
        ~Release() { hold.active = false; }
    } release{hold_};
    hold_.active = true;
    if (!solve_rest(*this, x, p, limit)) return false;
    model_from_devices(blocks);
    std::vector<double> r = held_residual(blocks, hold_.residual);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> step = secant_step(blocks, r);
        if (step.empty()) return false;
        if (within_tolerance(blocks, step, x, circuit_.options())) {
            move_held(blocks, step, x);
            break;
        }
        // The step is halved until the rest has a solution at the held values
        // it gives and the model's step from there is shorter than the full
        // one from here (the natural monotonicity test: it holds the
        // contraction of a feedback the model does not know yet, as it does
        // that of the radiation's quarter slope).
        const double full = norm(step);
        std::vector<double> trial, r_trial;
        bool better = false;
        for (int h = 0; h < kHalvings && !better; ++h) {
            if (h > 0) std::for_each(step.begin(), step.end(), [](double& e) { e *= 0.5; });
            trial = x;
            move_held(blocks, step, trial);
            // Newton alone: from a solution at nearby held values it either
            // settles or the step is too long.
            const bool solved = converged(newton(trial, p, limit));
            // Where the rest fails to settle the held values, a junction past
            // the hottest the model holds is the likely reason.
            note_overheat();
            if (!solved) continue;
            r_trial = held_residual(blocks, hold_.residual);
            const std::vector<double> next = secant_step(blocks, r_trial);
            better = !next.empty() && norm(next) < full;
        }
        if (!better) return false;
        std::vector<double> dr(r.size());
        for (std::size_t k = 0; k < r.size(); ++k) dr[k] = r_trial[k] - r[k];
        learn(blocks, step, dr);
        x.swap(trial);
        r.swap(r_trial);
    }
    hold_.active = false;
    return converged(newton(x, p, limit));
}

}  // namespace hostsim
