// Static condensation: the linear solve of Newton with each device's internal
// unknowns eliminated onto the unknowns they couple to (its pins) before the
// sparse solve of the rest.
//
// With the unknowns of a block split into internal ones i and the boundary
// p they couple to, the rows of i read A_ii x_i + A_ip x_p = b_i.  Then
//   (A_pp - A_pi A_ii^-1 A_ip) x_p = b_p - A_pi A_ii^-1 b_i   (the Schur complement)
//   x_i = A_ii^-1 (b_i - A_ip x_p).
// Each block is eliminated by sparse Gaussian elimination in a pivot order
// fixed per local structure, so KLU factors only the nodes and branch
// currents with the pins' couplings, and each device's updates follow from
// its pins'.  A pivot of the fixed order that fails the threshold test gives
// that device an order of its own, chosen on its values; a block that is
// singular, or a reduced matrix that is, is handed to KLU whole, which then
// reports it as it would without condensation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/sparse.h"
#include "engine/thread_pool.h"

namespace hostsim {

// Local indices of a block: its internal unknowns 0..m-1, then its boundary.
// `entries` are the (row, column) positions the block's share of the matrix
// holds: first those read from the matrix, then every boundary pair (where
// the Schur complement goes).
struct BlockShape {
    int internal = 0, boundary = 0;
    int read = 0;  // entries read from the matrix
    std::vector<std::pair<int, int>> entries;
    // The entries read in the internal rows, row after row, and where each
    // row's end: the entries that weigh each row.
    std::vector<int> weighed_entries, weighed_ends;
    int size() const { return internal + boundary; }
    bool operator<(const BlockShape& o) const {
        return std::tie(internal, boundary, entries) < std::tie(o.internal, o.boundary, o.entries);
    }
};

// The operations of eliminating a block's internal unknowns in one pivot
// order, on the block's values by slot: the shape's entries first, then the
// fill.  Each pivot (row, column) eliminates its column's unknown by its
// row's equation.
struct EliminationProgram {
    struct Pivot {
        int row = 0, column = 0, slot = 0;
        int lower_begin = 0, lower_internal = 0, lower_end = 0;  // internal rows come first
        int upper_begin = 0, upper_end = 0;
        int target_begin = 0;  // (lower, upper) updates, lower-major
    };
    int slots = 0;
    std::vector<Pivot> pivots;
    std::vector<int> lower_slot, lower_row;      // the pivot column below the pivot
    std::vector<int> upper_slot, upper_column;   // the pivot row right of it
    std::vector<int> target;
};

using PivotOrder = std::vector<std::pair<int, int>>;

// A pivot order for the block with these values (by the shape's entries):
// Markowitz's least fill among the pivots within `threshold` of their
// column's largest entry, each row scaled by its own largest.  Empty when
// the internal block is singular.
PivotOrder choose_pivots(const BlockShape& shape, const double* values, double threshold);
EliminationProgram compile(const BlockShape& shape, const PivotOrder& order);

class CondensedSolver final : public LinearSolver {
public:
    // `blocks`: each device's internal unknowns.  A block whose unknowns
    // couple to another block's stays in the sparse system.
    CondensedSolver(const SparsePattern& pattern, const std::vector<std::vector<int>>& blocks);
    ~CondensedSolver() override;

    bool factor(const std::vector<double>& values) override;
    void solve(std::vector<double>& b) override;

    // Eliminates the devices and recovers their internal unknowns on the
    // pool's threads: a device on the thread part_of(its first internal
    // unknown), where the thread that loads it left its values.  The sums
    // into the reduced system stay in device order, so nothing depends on
    // the threads.
    void share_out(ThreadPool& pool, const std::function<unsigned(int)>& part_of);
    int singular_column() const override { return singular_column_; }

    // Unknowns condensed away: the internal unknowns of every block condensed.
    int eliminated() const { return eliminated_; }
    // Devices that took a pivot order of their own after the one they had failed.
    int reorders() const { return reorders_; }
    // Factorisations of the whole matrix, for a singular block or reduced matrix.
    int whole_factorisations() const { return whole_factorisations_; }

private:
    // A boundary pair's (or row's) place in the reduced system, its index
    // among the device's, and what the reduced system starts from there: a
    // matrix slot (or the unknown's right-hand side), -1 for none.
    struct Placement {
        int reduced = 0, index = 0, from = -1;
    };
    struct Device {
        int shape = 0;
        int program = -1;
        std::vector<int> unknown;     // per local index
        // The first internal unknown when the internal ones follow one
        // another (as a device's do), so that they are copied as a run; else -1.
        int first_internal = -1;
        // The entries read as runs of neighbouring matrix slots (first, count).
        std::vector<std::pair<int, int>> runs;
        int read = 0;
        std::vector<int> schur_slot;    // reduced slot of each boundary pair
        std::vector<int> boundary_row;  // reduced index of each boundary unknown
        // The boundary pairs and rows that no other device shares: the
        // thread that eliminates the device places them in the reduced
        // system itself (the matrix's value, or 0, plus the device's), as
        // the sums in device order would.  The others wait in shares_.
        std::vector<Placement> own_pairs, own_rows;
        std::vector<int> shared_pairs, shared_rows;  // indices into schur_slot, boundary_row
        std::vector<double> values;   // by the program's slots
        // Where in shares_ its Schur complement (by schur_slot) lies, and
        // after it forward()'s right-hand side of each boundary row.
        std::size_t share = 0;
    };

    void build_devices(const std::vector<std::vector<int>>& blocks);
    // The local structure of the device (its unknowns set, the first
    // `internal` of them its own) and the matrix slots it reads; `local`
    // maps unknowns to local indices, all -1 before and after.
    BlockShape shape_of(Device& d, int internal, std::vector<int>& local) const;
    void build_reduced();
    void gather(Device& d, const std::vector<double>& matrix) const;
    // W devices of one program run side by side, their chains of dependent
    // operations interleaved (W = kLanes), or one alone (W = 1).
    static constexpr std::size_t kLanes = 4;
    void take_shape_program(Device& d) const;
    // The kLanes devices of `list` from j when they share a program.
    bool group_at(const std::vector<std::size_t>& list, std::size_t j, Device** group);
    template <typename Each>
    void for_each_group(const std::vector<std::size_t>& list, const Each& each) {
        for (std::size_t j = 0; j < list.size();) {
            Device* group[kLanes];
            const bool together = group_at(list, j, group);
            if (!together) group[0] = &devices_[list[j]];
            each(static_cast<Device* const*>(group), together ? static_cast<int>(kLanes) : 1);
            j += together ? kLanes : 1;
        }
    }
    // One thread's devices and its scratch: per lane a block's right-hand
    // side and solution, and the row weights of its device.
    struct Part {
        std::vector<std::size_t> devices;  // ascending
        std::vector<double> work, row_weight;
    };
    // Runs each(part) for every part, on the pool when there is one.
    template <typename Each>
    void for_each_part(const Each& each);
    // each(group, lanes, work) over every part's groups, with the part's scratch.
    template <typename Each>
    void for_each_group_on_parts(const Each& each);
    // Eliminates the part's devices with the programs they have, and notes
    // in elimination_ which it could; the rest wait for factor() in order.
    void eliminate_part(Part& part, const std::vector<double>& matrix);
    // gather(), and per internal row of the device about one over its
    // largest entry into weight[0..internal).
    void gather_weighed(Device& d, const std::vector<double>& matrix, double* weight) const;
    // The devices' program run on their values; false when a pivot fails.
    template <int W>
    bool eliminate(Device* const* group, const std::vector<double>& matrix, double* row_weight);
    // The device's pairs that it does not share into the reduced matrix
    // (on the thread that eliminated it), and in device order the others;
    // in device order too, its shared rows' right-hand side.
    void place_own_pairs(const Device& d, const std::vector<double>& matrix);
    void add_shared_pairs(const Device& d);
    void add_shared_rows(const Device& d);
    // Which boundary pairs and rows each device alone reaches, and what the
    // calling thread copies, zeroes and adds for the rest.
    void find_own_places();
    // Places the devices' shares part after part, each part's on cache
    // lines of its own: the thread that writes them and the one that adds
    // them then pass only those lines between their caches.
    void place_shares();
    // A new pivot order for the device from its values; false when its block is singular.
    bool reorder(Device& d, const std::vector<double>& matrix);
    int program_for(int shape, const PivotOrder& order);
    bool factor_whole(const std::vector<double>& values);
    // The device's internal unknowns of b into to[0..internal), and back.
    static void copy_internal_in(const Device& d, int internal, const std::vector<double>& b, double* to);
    static void copy_internal_out(const Device& d, int internal, const double* from, std::vector<double>& b);
    template <int W>
    void forward(Device* const* group, std::vector<double>& b, double* work);
    template <int W>
    void back(Device* const* group, std::vector<double>& b, double* work);

    const SparsePattern& pattern_;
    std::vector<BlockShape> shapes_;
    std::map<BlockShape, int> shape_index_;
    std::vector<int> shape_program_;  // the order each shape starts with, -1 until chosen
    std::vector<EliminationProgram> programs_;
    std::map<std::pair<int, PivotOrder>, int> program_index_;
    std::vector<Device> devices_;

    std::vector<int> reduced_unknown_;  // per reduced index, the unknown
    SparsePattern reduced_pattern_;
    // Matrix slots kept, and where in the reduced matrix, but for the slots
    // of devices' own pairs; the reduced slots that start from 0, the same.
    std::vector<int> copy_from_, copy_to_, zero_slots_;
    // The reduced rows that are no device's own boundary row, and the
    // devices that share a boundary pair or row with another device.
    std::vector<int> copied_rows_;
    std::vector<std::size_t> sharing_devices_;
    std::vector<double> reduced_values_, reduced_rhs_;
    std::unique_ptr<KluSolver> reduced_solver_;
    std::unique_ptr<KluSolver> whole_solver_;  // built at the first need
    bool whole_ = false;                       // the last factorisation was the whole matrix's
    std::size_t lane_stride_ = 0;
    std::vector<Part> parts_;            // one, or one per thread of pool_
    // Per device, what eliminate_part() did in the last factor(): eliminated
    // it, found a pivot of its program failing, or had no program to try.
    enum : char { kNotTried, kDone, kFailed };
    std::vector<char> elimination_;
    std::vector<double> shares_;  // what each device hands the reduced system
    ThreadPool* pool_ = nullptr;

    int eliminated_ = 0;
    int reorders_ = 0;
    int whole_factorisations_ = 0;
    int singular_column_ = -1;
};

}  // namespace hostsim
