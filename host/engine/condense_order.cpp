// Pivot orders for a device's internal block and the elimination programs
// they compile to.  A block has at most a few tens of unknowns, so both work
// on its dense copy; this runs once per local structure and again only for a
// device whose order failed.
#include <cmath>
#include <limits>
#include <tuple>

#include "engine/condense.h"

namespace hostsim {
namespace {

// A block's local matrix, dense: values, the structure (fill included) and
// which rows and columns have been pivots.
struct DenseBlock {
    int n = 0, m = 0;  // size and internal unknowns
    std::vector<double> value;
    std::vector<char> present, row_used, column_used;

    DenseBlock(const BlockShape& shape, const double* values)
        : n(shape.size()), m(shape.internal), value(static_cast<std::size_t>(n * n), 0.0),
          present(static_cast<std::size_t>(n * n), 0), row_used(static_cast<std::size_t>(n), 0),
          column_used(static_cast<std::size_t>(n), 0) {
        for (std::size_t e = 0; e < shape.entries.size(); ++e) {
            const auto [row, column] = shape.entries[e];
            present[at(row, column)] = 1;
            if (values != nullptr && static_cast<int>(e) < shape.read) value[at(row, column)] = values[e];
        }
        // Each row scaled by its largest entry, as the threshold test of an
        // order in use weighs them.
        for (int i = 0; i < n; ++i) {
            double largest = 0.0;
            for (int j = 0; j < n; ++j) largest = std::max(largest, std::fabs(value[at(i, j)]));
            if (largest > 0.0 && std::isfinite(largest)) {
                for (int j = 0; j < n; ++j) value[at(i, j)] /= largest;
            }
        }
    }
    std::size_t at(int row, int column) const { return static_cast<std::size_t>(row * n + column); }
    bool has(int row, int column) const { return present[at(row, column)] != 0; }
    bool free_row(int i) const { return row_used[static_cast<std::size_t>(i)] == 0; }
    bool free_column(int j) const { return column_used[static_cast<std::size_t>(j)] == 0; }

    // The largest magnitude in column q among the internal rows not yet pivots.
    double column_largest(int q) const {
        double largest = 0.0;
        for (int i = 0; i < m; ++i) {
            if (free_row(i) && has(i, q)) largest = std::max(largest, std::fabs(value[at(i, q)]));
        }
        return largest;
    }
    // Entries of row i in the columns not yet pivots, boundary included.
    int row_count(int i) const {
        int count = 0;
        for (int j = 0; j < n; ++j) count += free_column(j) && has(i, j) ? 1 : 0;
        return count;
    }
    int column_count(int j) const {
        int count = 0;
        for (int i = 0; i < n; ++i) count += free_row(i) && has(i, j) ? 1 : 0;
        return count;
    }

    // Gaussian elimination of column q by row p, structure and values.
    void eliminate(int p, int q) {
        const double pivot = value[at(p, q)];
        for (int i = 0; i < n; ++i) {
            if (i == p || !free_row(i) || !has(i, q)) continue;
            const double factor = value[at(i, q)] / pivot;
            for (int j = 0; j < n; ++j) {
                if (j == q || !free_column(j) || !has(p, j)) continue;
                value[at(i, j)] -= factor * value[at(p, j)];
                present[at(i, j)] = 1;
            }
        }
        row_used[static_cast<std::size_t>(p)] = 1;
        column_used[static_cast<std::size_t>(q)] = 1;
    }
};

// A candidate pivot ranked by the fill it may cause (Markowitz's count), a
// diagonal before others, then by its size against its column.
struct Candidate {
    long cost = std::numeric_limits<long>::max();
    int off_diagonal = 1;
    double smallness = 0.0;
    int row = -1, column = -1;
    bool better_than(const Candidate& o) const {
        return std::tie(cost, off_diagonal, smallness) < std::tie(o.cost, o.off_diagonal, o.smallness);
    }
};

Candidate best_pivot(const DenseBlock& block, double threshold) {
    Candidate best;
    std::vector<int> row_counts(static_cast<std::size_t>(block.m), 0);
    for (int i = 0; i < block.m; ++i) row_counts[static_cast<std::size_t>(i)] = block.free_row(i) ? block.row_count(i) : 0;
    for (int q = 0; q < block.m; ++q) {
        if (!block.free_column(q)) continue;
        const double largest = block.column_largest(q);
        if (!(largest > 0.0) || !std::isfinite(largest)) continue;
        const long column_cost = block.column_count(q) - 1;
        for (int p = 0; p < block.m; ++p) {
            if (!block.free_row(p) || !block.has(p, q)) continue;
            const double size = std::fabs(block.value[block.at(p, q)]);
            if (!(size > 0.0) || size < threshold * largest) continue;
            Candidate c{(row_counts[static_cast<std::size_t>(p)] - 1) * column_cost, p == q ? 0 : 1, -size / largest, p, q};
            if (c.better_than(best)) best = c;
        }
    }
    return best;
}

}  // namespace

PivotOrder choose_pivots(const BlockShape& shape, const double* values, double threshold) {
    DenseBlock block(shape, values);
    PivotOrder order;
    for (int k = 0; k < shape.internal; ++k) {
        const Candidate c = best_pivot(block, threshold);
        if (c.row < 0) return {};
        block.eliminate(c.row, c.column);
        order.emplace_back(c.row, c.column);
    }
    return order;
}

EliminationProgram compile(const BlockShape& shape, const PivotOrder& order) {
    const int n = shape.size();
    std::vector<int> slot(static_cast<std::size_t>(n * n), -1);
    const auto at = [n](int row, int column) { return static_cast<std::size_t>(row * n + column); };
    for (std::size_t e = 0; e < shape.entries.size(); ++e) {
        slot[at(shape.entries[e].first, shape.entries[e].second)] = static_cast<int>(e);
    }
    EliminationProgram program;
    program.slots = static_cast<int>(shape.entries.size());
    std::vector<char> row_used(static_cast<std::size_t>(n), 0), column_used(static_cast<std::size_t>(n), 0);
    for (const auto& [p, q] : order) {
        EliminationProgram::Pivot pivot{p, q, slot[at(p, q)]};
        row_used[static_cast<std::size_t>(p)] = column_used[static_cast<std::size_t>(q)] = 1;
        // The internal rows first: the threshold test looks at them alone.
        pivot.lower_begin = static_cast<int>(program.lower_slot.size());
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = pass == 0 ? 0 : shape.internal; i < (pass == 0 ? shape.internal : n); ++i) {
                if (row_used[static_cast<std::size_t>(i)] != 0 || slot[at(i, q)] < 0) continue;
                program.lower_slot.push_back(slot[at(i, q)]);
                program.lower_row.push_back(i);
            }
            if (pass == 0) pivot.lower_internal = static_cast<int>(program.lower_slot.size());
        }
        pivot.lower_end = static_cast<int>(program.lower_slot.size());
        pivot.upper_begin = static_cast<int>(program.upper_slot.size());
        for (int j = 0; j < n; ++j) {
            if (column_used[static_cast<std::size_t>(j)] != 0 || slot[at(p, j)] < 0) continue;
            program.upper_slot.push_back(slot[at(p, j)]);
            program.upper_column.push_back(j);
        }
        pivot.upper_end = static_cast<int>(program.upper_slot.size());
        pivot.target_begin = static_cast<int>(program.target.size());
        for (int l = pivot.lower_begin; l < pivot.lower_end; ++l) {
            for (int u = pivot.upper_begin; u < pivot.upper_end; ++u) {
                int& s = slot[at(program.lower_row[static_cast<std::size_t>(l)], program.upper_column[static_cast<std::size_t>(u)])];
                if (s < 0) s = program.slots++;
                program.target.push_back(s);
            }
        }
        program.pivots.push_back(pivot);
    }
    return program;
}

}  // namespace hostsim
