// Sparse matrices in compressed-column form, factored with KLU.  The pattern
// is fixed once; values are refilled and refactored at every Newton step.
#pragma once

#include <complex>
#include <memory>
#include <utility>
#include <vector>

namespace hostsim {

class SparsePattern {
public:
    // Collect positions first (duplicates are fine), then finalize.
    void add(int row, int column) { pending_.emplace_back(column, row); }
    void finalize(int n);

    int size() const { return n_; }
    int nonzeros() const { return static_cast<int>(row_index_.size()); }
    // Position of (row, column) in the value array; -1 when not in the pattern.
    int slot(int row, int column) const;
    // The slot of (row, column), or -1 when either is negative (ground).
    int slot_or_none(int row, int column) const { return row < 0 || column < 0 ? -1 : slot(row, column); }

    const std::vector<int>& column_start() const { return column_start_; }
    const std::vector<int>& row_index() const { return row_index_; }
    // each(row, column, slot) for every entry, column by column.
    template <typename Each>
    void for_each_entry(const Each& each) const {
        for (int column = 0; column < n_; ++column) {
            const auto c = static_cast<std::size_t>(column);
            for (int k = column_start_[c]; k < column_start_[c + 1]; ++k) each(row_index_[static_cast<std::size_t>(k)], column, k);
        }
    }

private:
    int n_ = 0;
    std::vector<std::pair<int, int>> pending_;
    std::vector<int> column_start_;
    std::vector<int> row_index_;
};

// The linear solve of a matrix with a fixed pattern, factored anew for each
// set of values.
class LinearSolver {
public:
    LinearSolver() = default;
    virtual ~LinearSolver() = default;
    LinearSolver(const LinearSolver&) = delete;
    LinearSolver& operator=(const LinearSolver&) = delete;

    // Factors the matrix with these values (doubles; for a complex solver
    // pairs of real and imaginary parts).  False when the matrix is
    // singular; then singular_column() names the column (the unknown) at
    // which the factorisation stopped, or -1.
    virtual bool factor(const std::vector<double>& values) = 0;
    // Solves in place (b holds 2n doubles for a complex solver).
    virtual void solve(std::vector<double>& b) = 0;
    virtual int singular_column() const = 0;
};

// One KLU factorisation of a matrix with a fixed pattern: klu_analyze once,
// then klu_refactor, or klu_factor when the pivots of the old factorisation
// no longer serve.
class KluSolver final : public LinearSolver {
public:
    explicit KluSolver(const SparsePattern& pattern, bool complex_values = false);
    ~KluSolver() override;

    bool factor(const std::vector<double>& values) override;
    void solve(std::vector<double>& b) override;
    int singular_column() const override { return singular_column_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const SparsePattern& pattern_;
    bool complex_;
    int singular_column_ = -1;
};

}  // namespace hostsim
