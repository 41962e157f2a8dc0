/*
 * Builds a compressed-column pattern from collected positions and factors matrices of that pattern
 * with KLU, real or complex. Positions are added, finalize() turns them into column starts and row
 * indices, and slot() then tells callers where in the value array an entry lives. A solver
 * analyses the pattern once at construction; after that each factor() must succeed before solve()
 * uses its result. The solver keeps a reference to the pattern, which therefore has to outlive it.
 */
#include "engine/sparse.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <klu.h>

#include "engine/error.h"

namespace hostsim {

// Sorting the (column, row) pairs puts the entries column by column with rows ascending, the order
// that the compressed form and the binary search in slot() need.
void SparsePattern::finalize(int n) {
    n_ = n;
    std::sort(pending_.begin(), pending_.end());
    pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
    column_start_.assign(static_cast<std::size_t>(n) + 1, 0);
    row_index_.clear();
    row_index_.reserve(pending_.size());
    for (const auto& [column, row] : pending_) {
        if (row < 0 || row >= n || column < 0 || column >= n) throw std::logic_error("position outside the matrix");
        // Counts go one place further on, so that the running sum below turns them into starts:
        // one entry in column 0 and two in column 1 give 0, 1, 2 and then 0, 1, 3.
        ++column_start_[static_cast<std::size_t>(column) + 1];
        row_index_.push_back(row);
    }
    for (int c = 0; c < n; ++c) column_start_[static_cast<std::size_t>(c) + 1] += column_start_[static_cast<std::size_t>(c)];
    pending_.clear();
    pending_.shrink_to_fit();
}

// Searches only the column's own stretch of row indices; the distance from the start of the whole
// array is the slot. With starts 0, 1, 3 and rows 0, 0, 1, position (1, 1) is slot 2.
int SparsePattern::slot(int row, int column) const {
    if (column < 0 || column >= n_) return -1;
    const auto begin = row_index_.begin() + column_start_[static_cast<std::size_t>(column)];
    const auto end = row_index_.begin() + column_start_[static_cast<std::size_t>(column) + 1];
    const auto it = std::lower_bound(begin, end, row);
    if (it == end || *it != row) return -1;
    return static_cast<int>(it - row_index_.begin());
}

struct KluSolver::Impl {
    klu_common common{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    std::vector<int> ap, ai;
};

KluSolver::KluSolver(const SparsePattern& pattern, bool complex_values)
    : impl_(std::make_unique<Impl>()), pattern_(pattern), complex_(complex_values) {
    klu_defaults(&impl_->common);
    // Makes KLU stop at a zero pivot, so that a singular matrix is reported with its column.
    impl_->common.halt_if_singular = 1;
    impl_->ap = pattern.column_start();
    impl_->ai = pattern.row_index();
    if (pattern.size() > 0) {
        impl_->symbolic = klu_analyze(pattern.size(), impl_->ap.data(), impl_->ai.data(), &impl_->common);
        if (impl_->symbolic == nullptr) throw SimError("the sparse solver could not analyse the matrix pattern");
    }
}

KluSolver::~KluSolver() {
    // The numeric part has to be freed by the routine of the same kind, real or complex, that made
    // it.
    if (impl_->numeric != nullptr) {
        if (complex_) {
            klu_z_free_numeric(&impl_->numeric, &impl_->common);
        } else {
            klu_free_numeric(&impl_->numeric, &impl_->common);
        }
    }
    if (impl_->symbolic != nullptr) klu_free_symbolic(&impl_->symbolic, &impl_->common);
}

bool KluSolver::factor(const std::vector<double>& values) {
    singular_column_ = -1;
    if (pattern_.size() == 0) return true;
    // KLU's interface takes pointers to non-const values.
    auto* ax = const_cast<double*>(values.data());
    Impl& k = *impl_;
    auto fresh_factor = [&]() -> bool {
        if (k.numeric != nullptr) {
            if (complex_) {
                klu_z_free_numeric(&k.numeric, &k.common);
            } else {
                klu_free_numeric(&k.numeric, &k.common);
            }
        }
        k.numeric = complex_ ? klu_z_factor(k.ap.data(), k.ai.data(), ax, k.symbolic, &k.common)
                             : klu_factor(k.ap.data(), k.ai.data(), ax, k.symbolic, &k.common);
        return k.numeric != nullptr && k.common.status == KLU_OK;
    };
    // KLU's rcond is a cheap pivot ratio, computed once per factorisation.
    // After a refactor it tells whether the pivots chosen for older values
    // still serve; zero or NaN pivots mean a singular matrix even when the
    // factorisation went through.
    auto pivot_ratio = [&]() -> double {
        const int r = complex_ ? klu_z_rcond(k.symbolic, k.numeric, &k.common) : klu_rcond(k.symbolic, k.numeric, &k.common);
        return r != 0 ? k.common.rcond : 0.0;
    };
    bool ok = false;
    // A factorisation left by an earlier call is refilled with its old pivot order, which saves
    // the search for pivots.
    if (k.numeric != nullptr) {
        const int refactored = complex_ ? klu_z_refactor(k.ap.data(), k.ai.data(), ax, k.symbolic, k.numeric, &k.common)
                                        : klu_refactor(k.ap.data(), k.ai.data(), ax, k.symbolic, k.numeric, &k.common);
        ok = refactored != 0 && k.common.status == KLU_OK;
        // Pivots chosen for older values may have become poor.
        if (ok) ok = pivot_ratio() > 1e-14 && std::isfinite(k.common.rcond);
    }
    if (!ok) {
        ok = fresh_factor();
        if (ok) {
            const double rcond = pivot_ratio();
            // Written as a negation so that NaN fails too. Fresh pivots need only a ratio above
            // zero, since there is no better choice to fall back on.
            if (!(rcond > 0.0) || !std::isfinite(rcond)) ok = false;
        }
    }
    if (!ok) {
        singular_column_ = static_cast<int>(k.common.singular_col);
        if (singular_column_ >= pattern_.size()) singular_column_ = -1;
        // Dropping the failed factorisation makes the next call start with a fresh one instead of
        // a refactor.
        if (k.numeric != nullptr) {
            if (complex_) {
                klu_z_free_numeric(&k.numeric, &k.common);
            } else {
                klu_free_numeric(&k.numeric, &k.common);
            }
        }
    }
    return ok;
}

void KluSolver::solve(std::vector<double>& b) {
    if (pattern_.size() == 0) return;
    Impl& k = *impl_;
    if (complex_) {
        klu_z_solve(k.symbolic, k.numeric, pattern_.size(), 1, b.data(), &k.common);
    } else {
        klu_solve(k.symbolic, k.numeric, pattern_.size(), 1, b.data(), &k.common);
    }
}

}  // namespace hostsim
