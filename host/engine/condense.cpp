/*
 * Solves a sparse linear system by first eliminating blocks of internal unknowns, then solving the
 * smaller system that is left. Construction sorts the blocks into devices with shared shapes, adds
 * the pattern of their Schur complements to the entries between the remaining unknowns, and
 * decides who writes each place of the reduced system. factor() then eliminates the devices, on a
 * pool's threads if share_out() gave one, and hands the reduced matrix to KLU. solve() needs a
 * successful factor() before it and runs forward(), the reduced solve and back() on the factors
 * kept in each device's values. When a block finds no pivots or the reduced matrix fails, the
 * whole matrix is factored instead, and solve() follows that choice.
 */
#include "engine/condense.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>

namespace hostsim {
namespace {

// A new pivot order takes pivots within this fraction of their column's
// largest entry; an order in use keeps a pivot down to kKeepThreshold.
constexpr double kChoiceThreshold = 0.1;
// Being a hundred times looser than the choice, this lets values drift between factorisations
// without a new order each time. With a largest weighed entry of 200 in the column, a pivot in use
// may shrink to a weighed 0.2 before it is refused.
constexpr double kKeepThreshold = 1e-3;

// Per block, the unknowns outside it that its rows or columns reach.
std::vector<std::set<int>> boundaries(const SparsePattern& pattern, const std::vector<int>& owner, std::size_t blocks) {
    // The sets drop duplicates and give the boundary in ascending order, which fixes the local
    // numbering of a device's boundary. An entry between two blocks goes into the sets of both, so
    // each of them sees the contact.
    std::vector<std::set<int>> boundary(blocks);
    pattern.for_each_entry([&](int row, int column, int) {
        const int r = owner[static_cast<std::size_t>(row)], c = owner[static_cast<std::size_t>(column)];
        if (r >= 0 && c != r) boundary[static_cast<std::size_t>(r)].insert(column);
        if (c >= 0 && r != c) boundary[static_cast<std::size_t>(c)].insert(row);
    });
    return boundary;
}

}  // namespace

// build_reduced() reads the devices and shapes that build_devices() makes, so the order of the two
// calls is fixed.
CondensedSolver::CondensedSolver(const SparsePattern& pattern, const std::vector<std::vector<int>>& blocks)
    : pattern_(pattern) {
    build_devices(blocks);
    build_reduced();
}

CondensedSolver::~CondensedSolver() = default;

void CondensedSolver::build_devices(const std::vector<std::vector<int>>& blocks) {
    // -1 marks an unknown that no block claims; only such unknowns may be the boundary of an
    // eliminated block.
    std::vector<int> owner(static_cast<std::size_t>(pattern_.size()), -1);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (int u : blocks[b]) owner[static_cast<std::size_t>(u)] = static_cast<int>(b);
    }
    const auto boundary = boundaries(pattern_, owner, blocks.size());
    // Scratch map from unknown to local index, shared by the calls of shape_of(), which relies on
    // finding -1 everywhere and restores it before returning.
    std::vector<int> local(static_cast<std::size_t>(pattern_.size()), -1);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // A block that reaches into another one's unknowns stays whole.
        const bool alone = std::none_of(boundary[b].begin(), boundary[b].end(),
                                        [&](int u) { return owner[static_cast<std::size_t>(u)] >= 0; });
        // The unknowns of a skipped block are simply kept in the reduced system, where KLU deals
        // with them. Of two blocks that touch, both are skipped.
        if (blocks[b].empty() || !alone) continue;
        Device d;
        d.unknown = blocks[b];
        d.unknown.insert(d.unknown.end(), boundary[b].begin(), boundary[b].end());
        // Besides returning the shape, this call fills the device's runs and read count, which
        // depend on where its entries lie in the matrix and so are not part of the shape.
        const BlockShape shape = shape_of(d, static_cast<int>(blocks[b].size()), local);
        // Devices with equal shapes get one index, so they can share elimination programs. The new
        // index is the size of shapes_ before the push, which keeps shape_index_, shapes_ and
        // shape_program_ in step.
        const auto [found, added] = shape_index_.emplace(shape, static_cast<int>(shapes_.size()));
        if (added) {
            shapes_.push_back(shape);
            shape_program_.push_back(-1);
        }
        d.shape = found->second;
        // Internal unknowns numbered without a gap, such as 7, 8, 9, can be copied to and from a
        // right-hand side as one piece. For 7, 9, 10 first_internal is left alone and the copies
        // go through the list of unknowns.
        const auto& internal = blocks[b];
        bool run = true;
        for (std::size_t i = 1; i < internal.size(); ++i) run = run && internal[i] == internal[i - 1] + 1;
        if (run) d.first_internal = internal[0];
        eliminated_ += shape.internal;
        devices_.push_back(std::move(d));
    }
}

// Local indices number the internal unknowns from 0 to internal - 1 and the boundary after them,
// in the order of d.unknown. Two devices at different places in the matrix thus get equal shapes
// when their structure and order agree.
BlockShape CondensedSolver::shape_of(Device& d, int internal, std::vector<int>& local) const {
    for (std::size_t i = 0; i < d.unknown.size(); ++i) local[static_cast<std::size_t>(d.unknown[i])] = static_cast<int>(i);
    BlockShape shape;
    shape.internal = internal;
    shape.boundary = static_cast<int>(d.unknown.size()) - internal;
    // The entries read, in the matrix's order (so that they are read in
    // runs of neighbouring slots: a device's internal columns are one run),
    // then every boundary pair.  The order of the entries is only that of
    // the values: the elimination takes rows and columns by local index.
    std::vector<std::tuple<int, int, int>> read;
    // Walks the device's columns and keeps entries with at least one internal end. Entries between
    // two boundary unknowns are left out: they belong to the reduced matrix and are taken from the
    // full one directly, so reading them here would count them twice.
    const auto& start = pattern_.column_start();
    for (int u : d.unknown) {
        const int c = local[static_cast<std::size_t>(u)];
        for (int k = start[static_cast<std::size_t>(u)]; k < start[static_cast<std::size_t>(u) + 1]; ++k) {
            const int r = local[static_cast<std::size_t>(pattern_.row_index()[static_cast<std::size_t>(k)])];
            if (r >= 0 && (r < internal || c < internal)) read.emplace_back(k, r, c);
        }
    }
    // Sorting by matrix slot lets neighbouring slots join into runs of first slot and length.
    // Slots 4, 5, 6 and 9 become the runs (4, 3) and (9, 1), which gather() copies with two calls.
    std::sort(read.begin(), read.end());
    for (const auto& [k, r, c] : read) {
        shape.entries.emplace_back(r, c);
        if (d.runs.empty() || d.runs.back().first + d.runs.back().second != k) d.runs.emplace_back(k, 0);
        ++d.runs.back().second;
    }
    d.read = static_cast<int>(read.size());
    shape.read = static_cast<int>(shape.entries.size());
    // Lists the entries of each internal row one row after the other, with the running end of each
    // row in weighed_ends. gather_weighed() can then finish one row before it starts the next,
    // though the values lie in matrix order.
    for (int i = 0; i < internal; ++i) {
        for (int e = 0; e < shape.read; ++e) {
            if (shape.entries[static_cast<std::size_t>(e)].first == i) shape.weighed_entries.push_back(e);
        }
        shape.weighed_ends.push_back(static_cast<int>(shape.weighed_entries.size()));
    }
    // The pairs stand behind the entries read, column by column, whether or not the matrix has an
    // entry there: elimination can fill any of them. A boundary of 3 gives 9 pairs, the first at
    // index shape.read.
    for (int c = internal; c < shape.size(); ++c) {
        for (int r = internal; r < shape.size(); ++r) shape.entries.emplace_back(r, c);
    }
    for (int u : d.unknown) local[static_cast<std::size_t>(u)] = -1;
    return shape;
}

void CondensedSolver::build_reduced() {
    std::vector<char> internal(static_cast<std::size_t>(pattern_.size()), 0);
    std::size_t largest = 0;
    for (const Device& d : devices_) {
        const BlockShape& shape = shapes_[static_cast<std::size_t>(d.shape)];
        for (int i = 0; i < shape.internal; ++i) internal[static_cast<std::size_t>(d.unknown[static_cast<std::size_t>(i)])] = 1;
        largest = std::max(largest, d.unknown.size());
    }
    // Kept unknowns are renumbered in ascending order; reduced_unknown_ is the way back. With
    // unknowns 0 to 4 and 1 and 2 eliminated, 0, 3 and 4 become 0, 1 and 2.
    std::vector<int> reduced_of(static_cast<std::size_t>(pattern_.size()), -1);  // per unknown, or -1
    for (int u = 0; u < pattern_.size(); ++u) {
        if (internal[static_cast<std::size_t>(u)] != 0) continue;
        reduced_of[static_cast<std::size_t>(u)] = static_cast<int>(reduced_unknown_.size());
        reduced_unknown_.push_back(u);
    }
    const auto reduced = [&](int u) { return reduced_of[static_cast<std::size_t>(u)]; };
    pattern_.for_each_entry([&](int row, int column, int) {
        if (reduced(row) >= 0 && reduced(column) >= 0) reduced_pattern_.add(reduced(row), reduced(column));
    });
    const auto boundary_pairs = [&](const Device& d, const auto& each) {
        const BlockShape& shape = shapes_[static_cast<std::size_t>(d.shape)];
        for (std::size_t e = static_cast<std::size_t>(shape.read); e < shape.entries.size(); ++e) {
            each(reduced(d.unknown[static_cast<std::size_t>(shape.entries[e].first)]),
                 reduced(d.unknown[static_cast<std::size_t>(shape.entries[e].second)]));
        }
    };
    // The boundary pairs must be in the pattern before finalize(), since a Schur complement
    // couples boundary unknowns that may have no entry in the full matrix. Slots are asked for
    // only afterwards, in the loops below.
    for (const Device& d : devices_) boundary_pairs(d, [&](int r, int c) { reduced_pattern_.add(r, c); });
    reduced_pattern_.finalize(static_cast<int>(reduced_unknown_.size()));
    pattern_.for_each_entry([&](int row, int column, int k) {
        if (reduced(row) < 0 || reduced(column) < 0) return;
        copy_from_.push_back(k);
        copy_to_.push_back(reduced_pattern_.slot(reduced(row), reduced(column)));
    });
    // schur_slot follows the order of the shape's boundary pairs, so its element e belongs to
    // values[shape.read + e] of the device. boundary_row follows the boundary part of d.unknown in
    // the same way.
    for (Device& d : devices_) {
        boundary_pairs(d, [&](int r, int c) { d.schur_slot.push_back(reduced_pattern_.slot(r, c)); });
        const int internal = shapes_[static_cast<std::size_t>(d.shape)].internal;
        for (std::size_t i = static_cast<std::size_t>(internal); i < d.unknown.size(); ++i) {
            d.boundary_row.push_back(reduced(d.unknown[i]));
        }
    }
    reduced_values_.assign(static_cast<std::size_t>(reduced_pattern_.nonzeros()), 0.0);
    reduced_rhs_.assign(reduced_unknown_.size(), 0.0);
    find_own_places();
    // Room for two vectors over a device's unknowns per lane: back() keeps its right-hand side in
    // the first part and the solution behind it. The largest device sets the stride for all lanes.
    lane_stride_ = 2 * largest;
    std::vector<std::size_t> every(devices_.size());
    for (std::size_t k = 0; k < devices_.size(); ++k) every[k] = k;
    elimination_.assign(devices_.size(), kNotTried);
    parts_.assign(1, Part{every, std::vector<double>(kLanes * lane_stride_), std::vector<double>(kLanes * lane_stride_)});
    place_shares();
    reduced_solver_ = std::make_unique<KluSolver>(reduced_pattern_);
}

// Gives each place of the reduced system one writer that sets its starting value. A place used by
// exactly one device is set by that device, start and contribution together, without waiting for
// the others. The remaining places are copied or zeroed first, and shared contributions are added
// afterwards.
void CondensedSolver::find_own_places() {
    std::vector<int> pair_users(reduced_values_.size(), 0), row_users(reduced_rhs_.size(), 0);
    for (const Device& d : devices_) {
        for (int slot : d.schur_slot) ++pair_users[static_cast<std::size_t>(slot)];
        for (int row : d.boundary_row) ++row_users[static_cast<std::size_t>(row)];
    }
    // Per reduced slot, the matrix slot it starts from, or -1 when the full matrix has no entry
    // there. It is filled before copy_from_ and copy_to_ are trimmed below, because owned pairs
    // need their source too.
    std::vector<int> copied(reduced_values_.size(), -1);
    for (std::size_t k = 0; k < copy_from_.size(); ++k) copied[static_cast<std::size_t>(copy_to_[k])] = copy_from_[k];
    const auto own = [](const std::vector<int>& users, int at) { return users[static_cast<std::size_t>(at)] == 1; };
    // Splits a device's places (pairs or rows) into its own and the shared.
    const auto split = [&](const std::vector<int>& places, const std::vector<int>& users, const auto& from_of,
                           std::vector<Placement>& owned, std::vector<int>& shared) {
        for (std::size_t i = 0; i < places.size(); ++i) {
            const int at = places[i];
            if (own(users, at)) {
                owned.push_back({at, static_cast<int>(i), from_of(at)});
            } else {
                shared.push_back(static_cast<int>(i));
            }
        }
    };
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        Device& d = devices_[k];
        split(d.schur_slot, pair_users, [&](int slot) { return copied[static_cast<std::size_t>(slot)]; }, d.own_pairs,
              d.shared_pairs);
        split(d.boundary_row, row_users, [&](int row) { return reduced_unknown_[static_cast<std::size_t>(row)]; },
              d.own_rows, d.shared_rows);
        if (!d.shared_pairs.empty() || !d.shared_rows.empty()) sharing_devices_.push_back(k);
    }
    std::vector<int> from, to;
    // Owned slots leave the copy list. The copy in factor() runs after the devices were eliminated
    // and would otherwise wipe out the sums they placed.
    for (std::size_t k = 0; k < copy_from_.size(); ++k) {
        if (own(pair_users, copy_to_[k])) continue;
        from.push_back(copy_from_[k]);
        to.push_back(copy_to_[k]);
    }
    copy_from_ = std::move(from);
    copy_to_ = std::move(to);
    // These slots only ever receive additions, so without a reset they would carry sums over from
    // the previous factorisation.
    for (std::size_t slot = 0; slot < reduced_values_.size(); ++slot) {
        if (pair_users[slot] != 1 && copied[slot] < 0) zero_slots_.push_back(static_cast<int>(slot));
    }
    // Rows touched by no device or by several start from a plain copy of b in solve(); forward()
    // sets the others.
    for (std::size_t row = 0; row < reduced_rhs_.size(); ++row) {
        if (row_users[row] != 1) copied_rows_.push_back(static_cast<int>(row));
    }
}

// Expects values to hold at least the shape's entries. The pairs and any further slots for fill
// start at zero, so after elimination the pairs hold the device's contribution alone, and nothing
// of an earlier or broken-off elimination remains.
void CondensedSolver::gather(Device& d, const std::vector<double>& matrix) const {
    double* to = d.values.data();
    for (const auto& [from, count] : d.runs) {
        std::memcpy(to, matrix.data() + from, static_cast<std::size_t>(count) * sizeof(double));
        to += count;
    }
    std::fill(d.values.begin() + d.read, d.values.end(), 0.0);
}

namespace {

// A power of two within a factor 2 of 1/x for a finite x above 0, else 1:
// scale enough for a threshold test, and no division.
double inverse_magnitude(double x) {
    // Works on the exponent bits alone. For 6 = 1.5 * 2^2 the biased exponent is 1025, the
    // result's is 2046 - 1025 = 1021, which is 2^-2 = 0.25, and 6 * 0.25 = 1.5. Exponent 0 (zero
    // and subnormals) and 2046 upwards (the topmost normals, infinity, NaN) have no normal
    // counterpart here and give 1.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    const auto exponent = static_cast<int>((bits >> 52) & 0x7ff);
    if (exponent == 0 || exponent >= 2046) return 1.0;
    bits = static_cast<std::uint64_t>(2046 - exponent) << 52;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

}  // namespace

void CondensedSolver::gather_weighed(Device& d, const std::vector<double>& matrix, double* weight) const {
    // Each internal row by its largest entry, as KLU scales rows: the
    // threshold test then compares the pivot's row with the others' on
    // equal terms (a radiation row's T^3 slope beside a unit flow).
    // A row's largest is taken in a register, its entries one after the
    // other: taken entry by entry into the rows' weights, each entry would
    // wait for the store of the one before it in its row.
    gather(d, matrix);
    const BlockShape& shape = shapes_[static_cast<std::size_t>(d.shape)];
    const double* values = d.values.data();
    const int* entry = shape.weighed_entries.data();
    // The entry pointer runs on from row to row because weighed_ends holds running ends: with ends
    // 3 and 5, row 0 takes list places 0 to 2 and row 1 places 3 and 4.
    for (int i = 0; i < shape.internal; ++i) {
        double largest = 0.0;
        for (const int* const end = shape.weighed_entries.data() + shape.weighed_ends[static_cast<std::size_t>(i)]; entry != end; ++entry) {
            largest = std::max(largest, std::fabs(values[*entry]));
        }
        weight[i] = inverse_magnitude(largest);
    }
}

// LU elimination of W devices in step, each lane with its own values but all following the program
// of group[0], so the group must share one program. False means some lane's pivot failed. The
// values are then half eliminated, but the reduced matrix and the shares are untouched, and a new
// attempt gathers afresh.
template <int W>
bool CondensedSolver::eliminate(Device* const* group, const std::vector<double>& matrix, double* row_weight) {
    const EliminationProgram& p = programs_[static_cast<std::size_t>(group[0]->program)];
    double* v[W];
    const double* weight[W];
    for (int k = 0; k < W; ++k) {
        group[k]->values.resize(static_cast<std::size_t>(p.slots));
        double* w = row_weight + static_cast<std::size_t>(k) * lane_stride_;
        gather_weighed(*group[k], matrix, w);
        v[k] = group[k]->values.data();
        weight[k] = w;
    }
    const int* lower_slot = p.lower_slot.data();
    const int* lower_row = p.lower_row.data();
    const int* upper_slot = p.upper_slot.data();
    for (const EliminationProgram::Pivot& pivot : p.pivots) {
        // The threshold test of every lane, the internal rows below the
        // pivot taken lane by lane side by side.
        double largest[W];
        // Only internal rows compete, since a boundary row can never be a pivot row here. Boundary
        // rows below the pivot are still updated further down.
        for (int k = 0; k < W; ++k) largest[k] = 0.0;
        for (int l = pivot.lower_begin; l < pivot.lower_internal; ++l) {
            for (int k = 0; k < W; ++k) {
                largest[k] = std::max(largest[k], std::fabs(v[k][lower_slot[l]]) * weight[k][lower_row[l]]);
            }
        }
        bool pass = true;
        for (int k = 0; k < W; ++k) {
            const double size = std::fabs(v[k][pivot.slot]);
            // Zero, infinite and NaN pivots fail whatever the weights: a comparison with NaN is
            // false. A pivot with nothing but zeros in the internal rows below it passes at any
            // finite size above zero.
            pass = pass && size > 0.0 && size != HUGE_VAL && size * weight[k][pivot.row] >= kKeepThreshold * largest[k];
        }
        if (!pass) return false;
        double inverse[W];
        for (int k = 0; k < W; ++k) {
            // The pivot's slot keeps its inverse, the column below it the multipliers.
            inverse[k] = 1.0 / v[k][pivot.slot];
            v[k][pivot.slot] = inverse[k];
        }
        // The program lists the slot each update lands in, in the order of these loops, so target
        // moves on once per pair of lower and upper entry. Three lower and two upper entries use
        // six targets; changing the loop order would send updates to wrong slots.
        const int* target = p.target.data() + pivot.target_begin;
        for (int l = pivot.lower_begin; l < pivot.lower_end; ++l) {
            double lower[W];
            for (int k = 0; k < W; ++k) lower[k] = v[k][lower_slot[l]] *= inverse[k];
            for (int u = pivot.upper_begin; u < pivot.upper_end; ++u, ++target) {
                for (int k = 0; k < W; ++k) v[k][*target] -= lower[k] * v[k][upper_slot[u]];
            }
        }
    }
    for (int k = 0; k < W; ++k) place_own_pairs(*group[k], matrix);
    return true;
}

// Each pair of shape and pivot order is compiled once and then found by index. It can grow
// programs_, to which eliminate() holds a reference, so it must not run while the parts are being
// eliminated.
int CondensedSolver::program_for(int shape, const PivotOrder& order) {
    const auto [found, added] = program_index_.emplace(std::make_pair(shape, order), static_cast<int>(programs_.size()));
    if (added) programs_.push_back(compile(shapes_[static_cast<std::size_t>(shape)], order));
    return found->second;
}

// Chooses pivots from the present values, gathered again because a failed elimination has
// overwritten them. False means no acceptable order was found, and factor() turns to the whole
// matrix. Only the replacement of an order counts as a reorder, and the first order chosen for a
// shape stays the one offered to its other devices.
bool CondensedSolver::reorder(Device& d, const std::vector<double>& matrix) {
    const BlockShape& shape = shapes_[static_cast<std::size_t>(d.shape)];
    d.values.resize(std::max(d.values.size(), shape.entries.size()));
    gather(d, matrix);
    const PivotOrder order = choose_pivots(shape, d.values.data(), kChoiceThreshold);
    if (order.empty()) return false;
    if (d.program >= 0) ++reorders_;
    d.program = program_for(d.shape, order);
    int& first = shape_program_[static_cast<std::size_t>(d.shape)];
    if (first < 0) first = d.program;
    return true;
}

// The solver for the full pattern is made on first need, so a run that never falls back does not
// pay for it. A singular column is reported in the numbering of the full matrix, which a failure
// of the reduced solver could not give directly.
bool CondensedSolver::factor_whole(const std::vector<double>& values) {
    ++whole_factorisations_;
    whole_ = true;
    if (whole_solver_ == nullptr) whole_solver_ = std::make_unique<KluSolver>(pattern_);
    const bool ok = whole_solver_->factor(values);
    singular_column_ = ok ? -1 : whole_solver_->singular_column();
    return ok;
}

// Deals the devices out anew, each by its first internal unknown; a part number beyond the last
// thread goes to the last part. Every part gets its own work and weight buffers. The pool is kept
// by address and must live as long as this solver factors or solves with it.
void CondensedSolver::share_out(ThreadPool& pool, const std::function<unsigned(int)>& part_of) {
    const Part one = parts_.front();
    parts_.assign(pool.threads(), Part{{}, one.work, one.row_weight});
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        const int first = devices_[k].unknown.front();
        parts_[std::min<std::size_t>(part_of(first), parts_.size() - 1)].devices.push_back(k);
    }
    place_shares();
    pool_ = &pool;
}

// Lays out one stretch of shares_ per device: its boundary pairs first, then its boundary rows.
// Each part starts at a multiple of 8 doubles, so that threads seldom write to the same cache
// line: an end at 13 moves the next part to (13 + 7) / 8 * 8 = 16.
void CondensedSolver::place_shares() {
    constexpr std::size_t kLine = 64 / sizeof(double);
    std::size_t at = 0;
    for (const Part& part : parts_) {
        at = (at + kLine - 1) / kLine * kLine;
        for (std::size_t k : part.devices) {
            Device& d = devices_[k];
            d.share = at;
            at += d.schur_slot.size() + d.boundary_row.size();
        }
    }
    shares_.assign(at, 0.0);
}

// The callers use the results as soon as this returns, so the pool's run() has to wait for its
// threads. What is passed in may write only to its own part, its devices and the places they own.
template <typename Each>
void CondensedSolver::for_each_part(const Each& each) {
    if (pool_ == nullptr) {
        each(parts_.front());
        return;
    }
    pool_->run([&](unsigned t) { each(parts_[t]); });
}

template <typename Each>
void CondensedSolver::for_each_group_on_parts(const Each& each) {
    for_each_part([&](Part& part) {
        double* const work = part.work.data();
        for_each_group(part.devices, [&](Device* const* group, int lanes) { each(group, lanes, work); });
    });
}

void CondensedSolver::eliminate_part(Part& part, const std::vector<double>& matrix) {
    double* const weight = part.row_weight.data();
    for_each_group(part.devices, [&](Device* const* group, int lanes) {
        // If one lane fails, the whole group is redone singly below, so the lanes that pass on
        // their own still end as done.
        if (lanes == kLanes && eliminate<kLanes>(group, matrix, weight)) {
            for (int k = 0; k < lanes; ++k) elimination_[static_cast<std::size_t>(group[k] - devices_.data())] = kDone;
            return;
        }
        // One by one, each with its program if it has one: choosing a new
        // order touches what every device shares, and is left to factor().
        for (int k = 0; k < lanes; ++k) {
            Device* d = group[k];
            take_shape_program(*d);
            char& done = elimination_[static_cast<std::size_t>(d - devices_.data())];
            // The two outcomes differ for factor(): a failed device has just been refused by its
            // program and goes straight to a new order, while one not tried may find that its
            // shape has gained a program in the meantime.
            done = d->program < 0 ? kNotTried : eliminate<1>(&d, matrix, weight) ? kDone : kFailed;
        }
    });
}

bool CondensedSolver::factor(const std::vector<double>& values) {
    whole_ = false;
    singular_column_ = -1;
    // The devices' own pairs are placed where they are eliminated; the
    // calling thread sets the rest and adds the shared pairs in device order.
    for_each_part([&](Part& part) { eliminate_part(part, values); });
    for (int slot : zero_slots_) reduced_values_[static_cast<std::size_t>(slot)] = 0.0;
    for (std::size_t k = 0; k < copy_from_.size(); ++k) {
        reduced_values_[static_cast<std::size_t>(copy_to_[k])] = values[static_cast<std::size_t>(copy_from_[k])];
    }
    double* const weight = parts_.front().row_weight.data();
    // Runs on the calling thread because reorder() changes the shared programs. In the first
    // factorisation of many devices of one shape, the first one chooses an order here and the
    // following ones try it before choosing their own.
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        if (elimination_[k] == kDone) continue;
        Device* d = &devices_[k];
        take_shape_program(*d);
        const bool ok = (elimination_[k] == kNotTried && d->program >= 0 && eliminate<1>(&d, values, weight)) ||
                        (reorder(*d, values) && eliminate<1>(&d, values, weight));
        if (!ok) return factor_whole(values);
    }
    // Shared pairs are added in device order after the threads are done, so the rounding of the
    // sums does not depend on which thread finished first.
    for (std::size_t k : sharing_devices_) add_shared_pairs(devices_[k]);
    if (!reduced_solver_->factor(reduced_values_)) return factor_whole(values);
    return true;
}

void CondensedSolver::take_shape_program(Device& d) const {
    // A device without an order of its own starts with the one its shape
    // chose first, as soon as one is chosen: only a device whose values fail
    // that order's pivots pays for choosing one.
    if (d.program < 0) d.program = shape_program_[static_cast<std::size_t>(d.shape)];
}

// Collects kLanes devices from place j of the list on, or returns false when too few are left, one
// has no program or the programs differ. Programs are stored per shape, so an equal program also
// means an equal shape, which forward() and back() rely on when they read the shape of group[0]
// only.
bool CondensedSolver::group_at(const std::vector<std::size_t>& list, std::size_t j, Device** group) {
    if (j + kLanes > list.size()) return false;
    for (std::size_t l = 0; l < kLanes; ++l) take_shape_program(devices_[list[j + l]]);
    const int program = devices_[list[j]].program;
    if (program < 0) return false;
    for (std::size_t l = 0; l < kLanes; ++l) {
        if (devices_[list[j + l]].program != program) return false;
        group[l] = &devices_[list[j + l]];
    }
    return true;
}

void CondensedSolver::place_own_pairs(const Device& d, const std::vector<double>& matrix) {
    // What elimination left in the boundary pairs is the device's share of
    // the Schur complement.
    const double* schur = d.values.data() + shapes_[static_cast<std::size_t>(d.shape)].read;
    // Sets the slot instead of adding to it, so it needs no clearing. A matrix entry of 5 and a
    // contribution of -1.5 store 3.5; without a matrix entry the slot gets -1.5.
    for (const Placement& p : d.own_pairs) {
        const double start = p.from >= 0 ? matrix[static_cast<std::size_t>(p.from)] : 0.0;
        reduced_values_[static_cast<std::size_t>(p.reduced)] = start + schur[p.index];
    }
    double* share = shares_.data() + d.share;
    for (int e : d.shared_pairs) share[e] = schur[e];
}

// Must come after the slot was zeroed or copied in factor(), as it only adds.
void CondensedSolver::add_shared_pairs(const Device& d) {
    const double* share = shares_.data() + d.share;
    for (int e : d.shared_pairs) reduced_values_[static_cast<std::size_t>(d.schur_slot[static_cast<std::size_t>(e)])] += share[e];
}

void CondensedSolver::add_shared_rows(const Device& d) {
    const double* share = shares_.data() + d.share + d.schur_slot.size();
    for (int i : d.shared_rows) reduced_rhs_[static_cast<std::size_t>(d.boundary_row[static_cast<std::size_t>(i)])] += share[i];
}

void CondensedSolver::copy_internal_in(const Device& d, int internal, const std::vector<double>& b, double* to) {
    if (d.first_internal >= 0) {
        std::copy_n(b.begin() + d.first_internal, internal, to);
        return;
    }
    for (int i = 0; i < internal; ++i) to[i] = b[static_cast<std::size_t>(d.unknown[static_cast<std::size_t>(i)])];
}

void CondensedSolver::copy_internal_out(const Device& d, int internal, const double* from, std::vector<double>& b) {
    if (d.first_internal >= 0) {
        std::copy_n(from, internal, b.begin() + d.first_internal);
        return;
    }
    for (int i = 0; i < internal; ++i) b[static_cast<std::size_t>(d.unknown[static_cast<std::size_t>(i)])] = from[i];
}

// Applies the stored multipliers to the right-hand side. The boundary part starts at zero and so
// gathers only what the device adds to those rows. With a multiplier of 0.5, a pivot row value of
// 8 takes 4 from the row below. The division by the pivot is left to back(). In b only internal
// unknowns are written, so devices on other threads can read their boundary values undisturbed.
template <int W>
void CondensedSolver::forward(Device* const* group, std::vector<double>& b, double* work) {
    const BlockShape& shape = shapes_[static_cast<std::size_t>(group[0]->shape)];
    const EliminationProgram& p = programs_[static_cast<std::size_t>(group[0]->program)];
    const double* v[W];
    double* y[W];
    for (int k = 0; k < W; ++k) {
        v[k] = group[k]->values.data();
        y[k] = work + static_cast<std::size_t>(k) * lane_stride_;
        copy_internal_in(*group[k], shape.internal, b, y[k]);
        std::fill(y[k] + shape.internal, y[k] + shape.size(), 0.0);
    }
    for (const EliminationProgram::Pivot& pivot : p.pivots) {
        double yp[W];
        for (int k = 0; k < W; ++k) yp[k] = y[k][pivot.row];
        for (int l = pivot.lower_begin; l < pivot.lower_end; ++l) {
            const int row = p.lower_row[static_cast<std::size_t>(l)], slot = p.lower_slot[static_cast<std::size_t>(l)];
            for (int k = 0; k < W; ++k) y[k][row] -= v[k][slot] * yp[k];
        }
    }
    for (int k = 0; k < W; ++k) {
        // The boundary's own rows go to the reduced right-hand side, the
        // shared ones wait for the sums in order; the eliminated right-hand
        // side of the internal rows waits in b for back().
        const Device& d = *group[k];
        const double* boundary = y[k] + shape.internal;
        for (const Placement& p : d.own_rows) {
            reduced_rhs_[static_cast<std::size_t>(p.reduced)] = b[static_cast<std::size_t>(p.from)] + boundary[p.index];
        }
        double* share = shares_.data() + d.share + d.schur_slot.size();
        for (int i : d.shared_rows) share[i] = boundary[i];
        copy_internal_out(*group[k], shape.internal, y[k], b);
    }
}

// Back substitution for the internal unknowns, with the boundary solution already in b. Right-hand
// sides are indexed by pivot row and solutions by pivot column, which may differ, so they need
// separate arrays: in one, a solution could overwrite a row still to be read.
template <int W>
void CondensedSolver::back(Device* const* group, std::vector<double>& b, double* work) {
    const BlockShape& shape = shapes_[static_cast<std::size_t>(group[0]->shape)];
    const EliminationProgram& p = programs_[static_cast<std::size_t>(group[0]->program)];
    const double* v[W];
    double* y[W];
    double* x[W];
    for (int k = 0; k < W; ++k) {
        v[k] = group[k]->values.data();
        y[k] = work + static_cast<std::size_t>(k) * lane_stride_;
        x[k] = y[k] + shape.size();
        copy_internal_in(*group[k], shape.internal, b, y[k]);
        for (int i = shape.internal; i < shape.size(); ++i) {
            x[k][i] = b[static_cast<std::size_t>(group[k]->unknown[static_cast<std::size_t>(i)])];
        }
    }
    // Backwards, because a pivot's upper entries refer to columns solved by later pivots or to the
    // boundary. The pivot slot holds the inverse, so a sum of 6 over a pivot of 4 is 6 * 0.25 =
    // 1.5.
    for (auto pivot = p.pivots.rbegin(); pivot != p.pivots.rend(); ++pivot) {
        double sum[W];
        for (int k = 0; k < W; ++k) sum[k] = y[k][pivot->row];
        for (int u = pivot->upper_begin; u < pivot->upper_end; ++u) {
            const int slot = p.upper_slot[static_cast<std::size_t>(u)], column = p.upper_column[static_cast<std::size_t>(u)];
            for (int k = 0; k < W; ++k) sum[k] -= v[k][slot] * x[k][column];
        }
        for (int k = 0; k < W; ++k) x[k][pivot->column] = sum[k] * v[k][pivot->slot];
    }
    for (int k = 0; k < W; ++k) copy_internal_out(*group[k], shape.internal, x[k], b);
}

// Replaces b by the solution. Devices may be grouped differently here than in factor(), since each
// one's factors lie in its own values.
void CondensedSolver::solve(std::vector<double>& b) {
    if (whole_) {
        whole_solver_->solve(b);
        return;
    }
    for (int r : copied_rows_) reduced_rhs_[static_cast<std::size_t>(r)] = b[static_cast<std::size_t>(reduced_unknown_[static_cast<std::size_t>(r)])];
    for_each_group_on_parts([&](Device* const* group, int lanes, double* work) {
        lanes == kLanes ? forward<kLanes>(group, b, work) : forward<1>(group, b, work);
    });
    // Like the shared pairs in factor(), these wait for all parts and are added in device order.
    for (std::size_t k : sharing_devices_) {
        const Device& d = devices_[k];
        const double* rhs = shares_.data() + d.share + d.schur_slot.size();
        for (int i : d.shared_rows) reduced_rhs_[static_cast<std::size_t>(d.boundary_row[static_cast<std::size_t>(i)])] += rhs[i];
    }
    reduced_solver_->solve(reduced_rhs_);
    // The boundary solution has to be in b before back() starts, which reads it from there.
    for (std::size_t r = 0; r < reduced_unknown_.size(); ++r) b[static_cast<std::size_t>(reduced_unknown_[r])] = reduced_rhs_[r];
    for_each_group_on_parts([&](Device* const* group, int lanes, double* work) {
        lanes == kLanes ? back<kLanes>(group, b, work) : back<1>(group, b, work);
    });
}

}  // namespace hostsim
