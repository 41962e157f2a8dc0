// Newton's condensed linear solve (each device's internal unknowns
// eliminated onto its pins before KLU) against KLU on the whole matrix:
// the same update for the same matrix, whether the fixed pivot order serves,
// fails at run time, meets a held row or a singular block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/condense.h"
#include "engine/system.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

// The largest difference between two updates, each component against the
// larger of its size and 1e-12 of the update's largest component (a
// component far below the rest is lost in the rounding of the rest).
double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double largest = 0.0;
    for (double v : b) largest = std::max(largest, std::fabs(v));
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double scale = std::max({std::fabs(a[i]), std::fabs(b[i]), 1e-12 * largest});
        if (scale > 0.0) worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
    }
    return worst;
}

// A chain of devices, device d with pins d and d+1 and three internal
// unknowns coupled like a device's junction current, series current and
// charge: every block has the same structure, so all share one pivot order
// (and four at a time are eliminated side by side).  The internal unknowns
// follow the nodes device by device, or `interleaved`: the first of every
// device, then the second of every device, and so on.
struct DeviceChain {
    int nodes, devices;
    bool interleaved;
    SparsePattern pattern;
    std::vector<std::vector<int>> blocks;
    std::vector<double> values;

    explicit DeviceChain(int count, bool interleave = false)
        : nodes(count + 1), devices(count), interleaved(interleave) {
        for (int i = 0; i < nodes; ++i) {
            for (int j = std::max(0, i - 1); j <= std::min(nodes - 1, i + 1); ++j) pattern.add(i, j);
        }
        for (int d = 0; d < devices; ++d) {
            blocks.push_back({internal(d, 0), internal(d, 1), internal(d, 2)});
            for (const auto& [r, c] : device_entries(d)) pattern.add(r, c);
        }
        pattern.finalize(nodes + 3 * devices);
        values.assign(static_cast<std::size_t>(pattern.nonzeros()), 0.0);
        for (int i = 0; i < nodes; ++i) set(i, i, 3.0 + i);
        for (int i = 0; i + 1 < nodes; ++i) set(i, i + 1, -1.0), set(i + 1, i, -1.0);
        for (int d = 0; d < devices; ++d) {
            const int u = internal(d, 0), v = internal(d, 1), w = internal(d, 2), a = d, b = d + 1;
            set(u, u, 2.0 + d), set(u, v, 0.5), set(v, u, -0.7), set(v, v, 1.5 + 0.1 * d);
            set(v, w, 0.3), set(w, v, 0.9), set(w, w, 4.0);
            set(a, u, 1.0), set(u, a, -1.0), set(b, w, -1.0), set(w, b, 1.0);
        }
    }
    int internal(int device, int k) const { return interleaved ? nodes + device + k * devices : first(device) + k; }
    int first(int device) const { return nodes + 3 * device; }
    std::vector<std::pair<int, int>> device_entries(int d) const {
        const int u = internal(d, 0), v = internal(d, 1), w = internal(d, 2), a = d, b = d + 1;
        return {{u, u}, {u, v}, {v, u}, {v, v}, {v, w}, {w, v}, {w, w}, {a, u}, {u, a}, {b, w}, {w, b}};
    }
    void set(int row, int column, double v) { values[static_cast<std::size_t>(pattern.slot(row, column))] = v; }
    // Row `row` as lagged stepping holds it: only its diagonal, 1.
    void hold(int row) {
        for (int c = 0; c < pattern.size(); ++c) {
            if (pattern.slot(row, c) >= 0) set(row, c, c == row ? 1.0 : 0.0);
        }
    }
};

// Each matrix in turn factored and solved by both solvers.
void expect_same_updates(DeviceChain& m, CondensedSolver& condensed, KluSolver& whole) {
    std::vector<double> b(static_cast<std::size_t>(m.pattern.size()));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::sin(1.0 + static_cast<double>(i));
    std::vector<double> expected = b;
    ASSERT_TRUE(whole.factor(m.values));
    whole.solve(expected);
    ASSERT_TRUE(condensed.factor(m.values));
    condensed.solve(b);
    EXPECT_LT(relative_difference(b, expected), 1e-12);
}

TEST(Condensation, EliminatesEachDeviceAndGivesTheWholeSolvesUpdate) {
    DeviceChain m(5);  // four side by side, one alone
    CondensedSolver condensed(m.pattern, m.blocks);
    KluSolver whole(m.pattern);
    EXPECT_EQ(condensed.eliminated(), 15);
    expect_same_updates(m, condensed, whole);
    // New values on the same pattern: the order found first still serves.
    m.set(m.first(0) + 1, m.first(0) + 1, -2.5), m.set(m.first(4) + 1, m.first(4) + 2, 1.7);
    expect_same_updates(m, condensed, whole);
    EXPECT_EQ(condensed.reorders(), 0);
    EXPECT_EQ(condensed.whole_factorisations(), 0);
}

// A device's entries read as one run of matrix slots and its internal
// unknowns copied as one run give, bit for bit, what reading and copying
// them one by one gives (the unknowns of the interleaved chain are apart).
TEST(Condensation, NumberingOfTheInternalUnknownsChangesNoBitOfTheUpdate) {
    DeviceChain apart(6, true), together(6);
    CondensedSolver condensed_apart(apart.pattern, apart.blocks), condensed_together(together.pattern, together.blocks);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(condensed_apart.factor(apart.values));
        ASSERT_TRUE(condensed_together.factor(together.values));
        std::vector<double> b_apart(static_cast<std::size_t>(apart.pattern.size()));
        std::vector<double> b_together(b_apart.size());
        // The same unknown of both chains: node i, or internal unknown k of device d.
        const auto node = [](std::vector<double>& b, int i) -> double& { return b[static_cast<std::size_t>(i)]; };
        const auto inside = [](DeviceChain& m, std::vector<double>& b, int d, int k) -> double& {
            return b[static_cast<std::size_t>(m.internal(d, k))];
        };
        for (int i = 0; i < apart.nodes; ++i) node(b_apart, i) = node(b_together, i) = std::sin(1.0 + i);
        for (int d = 0; d < apart.devices; ++d) {
            for (int k = 0; k < 3; ++k) inside(apart, b_apart, d, k) = inside(together, b_together, d, k) = std::cos(1.0 + d + 0.3 * k);
        }
        condensed_apart.solve(b_apart);
        condensed_together.solve(b_together);
        for (int i = 0; i < apart.nodes; ++i) EXPECT_EQ(node(b_apart, i), node(b_together, i)) << "node " << i;
        for (int d = 0; d < apart.devices; ++d) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(inside(apart, b_apart, d, k), inside(together, b_together, d, k)) << "device " << d << ", unknown " << k;
            }
        }
        // Device 1's pivots vanish: it takes a new order of its own in both.
        for (DeviceChain* m : {&apart, &together}) {
            const int u = m->internal(1, 0), v = m->internal(1, 1), w = m->internal(1, 2);
            m->set(u, u, 0.0), m->set(v, v, 0.0), m->set(v, w, 2.0);
        }
    }
    EXPECT_EQ(condensed_apart.reorders(), 1);
    EXPECT_EQ(condensed_together.reorders(), 1);
}

// Both solvers on a chain of 2 devices (each eliminated alone) and on one
// of 5 (the first four side by side), before and after `change` changes the
// values of device 1 (its first internal unknown u); then `then` goes on.
template <typename Change, typename Then>
void change_device_one(const Change& change, const Then& then) {
    for (const int devices : {2, 5}) {
        SCOPED_TRACE(devices);
        DeviceChain m(devices);
        CondensedSolver condensed(m.pattern, m.blocks);
        KluSolver whole(m.pattern);
        expect_same_updates(m, condensed, whole);
        change(m, m.first(1));
        expect_same_updates(m, condensed, whole);
        then(m, condensed, whole);
    }
}

TEST(Condensation, PivotThatVanishesAtRunTimeTakesANewOrderForThatDeviceOnly) {
    // Two diagonals of device 1's block become 0 (a law's coefficient in
    // reverse, a flag off): the off-diagonals carry the block.
    const auto vanish = [](DeviceChain& m, int u) { m.set(u, u, 0.0), m.set(u + 1, u + 1, 0.0), m.set(u + 1, u + 2, 2.0); };
    change_device_one(vanish, [](DeviceChain& m, CondensedSolver& condensed, KluSolver& whole) {
        EXPECT_EQ(condensed.reorders(), 1);
        // The new order is kept: no further reorder when the values stay so.
        m.set(m.first(0), m.first(0), 5.0);
        expect_same_updates(m, condensed, whole);
        EXPECT_EQ(condensed.reorders(), 1);
        EXPECT_EQ(condensed.whole_factorisations(), 0);
    });
}

TEST(Condensation, KeptPivotIsWeighedAgainstTheLargestEntryOfEachRow) {
    // The entry below the first pivot grows a thousandfold past it, and the
    // diagonal of its row far more: weighed by its row's largest, the entry
    // stays small beside the pivot, which is kept.
    const auto grow = [](DeviceChain& m, int u) { m.set(u + 1, u, 1e4), m.set(u + 1, u + 1, 1e8); };
    change_device_one(grow, [](DeviceChain&, CondensedSolver& condensed, KluSolver&) { EXPECT_EQ(condensed.reorders(), 0); });
}

TEST(Condensation, HeldRowsGiveTheWholeSolvesUpdate) {
    DeviceChain m(5);
    CondensedSolver condensed(m.pattern, m.blocks);
    KluSolver whole(m.pattern);
    expect_same_updates(m, condensed, whole);
    m.hold(m.first(0) + 1), m.hold(m.first(1) + 2), m.hold(m.first(4) + 2);
    expect_same_updates(m, condensed, whole);
}

TEST(Condensation, SingularBlockOfANonSingularMatrixIsSolvedWhole) {
    DeviceChain m(5);
    CondensedSolver condensed(m.pattern, m.blocks);
    KluSolver whole(m.pattern);
    // Device 2's first unknown is fixed by its pin's row alone: its own row
    // only reads the pin, so the block is singular though the matrix is not.
    const int u = m.first(2);
    m.set(u, u, 0.0), m.set(u, u + 1, 0.0), m.set(u + 1, u, 0.0);
    expect_same_updates(m, condensed, whole);
    EXPECT_EQ(condensed.whole_factorisations(), 1);
    // Back to a regular block: condensed again.
    m.set(u, u, 2.0);
    expect_same_updates(m, condensed, whole);
    EXPECT_EQ(condensed.whole_factorisations(), 1);
}

TEST(Condensation, SingularMatrixNamesTheColumnTheWholeSolveNames) {
    DeviceChain m(5);
    CondensedSolver condensed(m.pattern, m.blocks);
    KluSolver whole(m.pattern);
    // Device 1's second unknown enters no equation.
    const int lost = m.first(1) + 1;
    for (int r = 0; r < m.pattern.size(); ++r) {
        if (m.pattern.slot(r, lost) >= 0) m.set(r, lost, 0.0);
    }
    ASSERT_FALSE(whole.factor(m.values));
    EXPECT_FALSE(condensed.factor(m.values));
    EXPECT_EQ(condensed.singular_column(), whole.singular_column());
    EXPECT_GE(condensed.singular_column(), 0);
}

TEST(Condensation, BlockThatReachesAnotherBlockStaysWhole) {
    DeviceChain m(2);
    // The last unknown of the first device taken into the second one's
    // block: the first block then couples to the second's unknowns, the
    // second to the first's, and neither is condensed.
    const int u = m.first(0);
    CondensedSolver condensed(m.pattern, {{u, u + 1}, {u + 2, u + 3, u + 4, u + 5}});
    EXPECT_EQ(condensed.eliminated(), 0);
    KluSolver whole(m.pattern);
    expect_same_updates(m, condensed, whole);
}

TEST(Condensation, OptionTakesZeroOrOne) {
    EXPECT_NE(parse_error("t\nR1 1 0 1\n.options condense=2\n.op\n").find("test.cir:3: .options: CONDENSE is 0 or 1"),
              std::string::npos);
}

#ifdef HOSTSIM_REAL_PLUGIN
// Every Newton update of a run against KLU's on the same matrix, and both
// against the solution refined with residuals in extended precision, each
// component relative to the larger of its size and Newton's tolerance of
// the unknown.  Where rounding in an ill-conditioned matrix (a current from
// the difference of two close node voltages) leaves KLU's update off the
// refined one, the condensed update may be off as far.
struct UpdateCheck {
    std::vector<int> start, rows;  // the pattern the whole solver was built for
    std::unique_ptr<SparsePattern> pattern;
    std::unique_ptr<KluSolver> whole;
    double difference = 0.0, error_condensed = 0.0, error_whole = 0.0;
    int solves = 0, condensed = 0;

    void check(const NewtonSolve& s) {
        ++solves;
        if (s.condensed > 0) ++condensed;
        if (!whole || start != s.pattern.column_start() || rows != s.pattern.row_index()) rebuild(s.pattern);
        std::vector<double> dx = s.rhs;
        ASSERT_TRUE(whole->factor(s.jacobian));
        whole->solve(dx);
        difference = std::max(difference, relative_difference(s.update, dx));
        const std::vector<double> exact = refined(s, dx);
        for (std::size_t i = 0; i < dx.size(); ++i) {
            const double scale = std::max(std::fabs(exact[i]), s.tolerance[i]);
            const double ec = std::fabs(s.update[i] - exact[i]) / scale, ew = std::fabs(dx[i] - exact[i]) / scale;
            error_condensed = std::max(error_condensed, ec);
            error_whole = std::max(error_whole, ew);
        }
    }
    // Iterative refinement of x with residuals summed in long double.
    std::vector<double> refined(const NewtonSolve& s, std::vector<double> x) {
        for (int round = 0; round < 4; ++round) {
            std::vector<long double> r(s.rhs.begin(), s.rhs.end());
            for (int c = 0; c < s.pattern.size(); ++c) {
                for (int k = start[static_cast<std::size_t>(c)]; k < start[static_cast<std::size_t>(c) + 1]; ++k) {
                    r[static_cast<std::size_t>(rows[static_cast<std::size_t>(k)])] -=
                        static_cast<long double>(s.jacobian[static_cast<std::size_t>(k)]) * x[static_cast<std::size_t>(c)];
                }
            }
            std::vector<double> d(r.begin(), r.end());
            whole->solve(d);
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += d[i];
        }
        return x;
    }
    void rebuild(const SparsePattern& p) {
        start = p.column_start(), rows = p.row_index();
        pattern = std::make_unique<SparsePattern>();
        for (int c = 0; c < p.size(); ++c) {
            for (int k = start[static_cast<std::size_t>(c)]; k < start[static_cast<std::size_t>(c) + 1]; ++k) {
                pattern->add(rows[static_cast<std::size_t>(k)], c);
            }
        }
        pattern->finalize(p.size());
        whole = std::make_unique<KluSolver>(*pattern);
    }
};

class CondensedNewton : public ::testing::TestWithParam<const char*> {};

TEST_P(CondensedNewton, GivesKlusUpdateSolveBySolve) {
    UpdateCheck check;
    watch_newton_solves([&](const NewtonSolve& s) { check.check(s); });
    const Simulation run = simulate(GetParam(), HOSTSIM_REAL_PLUGIN);
    watch_newton_solves({});
    std::printf("%d solves, %d condensed; largest difference %.3g, error against the refined update: condensed %.3g, "
                "KLU %.3g\n", check.solves, check.condensed, check.difference, check.error_condensed, check.error_whole);
    EXPECT_GT(check.condensed, 100);
    EXPECT_EQ(check.condensed, check.solves);
    EXPECT_LE(check.error_condensed, std::max(1e-9, 10.0 * check.error_whole));
}

TEST(CondensedNewton, OptionOffSolvesTheWholeMatrixToTheSameResults) {
    int solves = 0, condensed = 0;
    watch_newton_solves([&](const NewtonSolve& s) { ++solves, condensed += s.condensed > 0 ? 1 : 0; });
    const Simulation whole = simulate(std::string(kForwardSweep) + ".options condense=0\n", HOSTSIM_REAL_PLUGIN);
    watch_newton_solves({});
    EXPECT_GT(solves, 100);
    EXPECT_EQ(condensed, 0);
    const Simulation condensing = simulate(kForwardSweep, HOSTSIM_REAL_PLUGIN);
    const auto& a = whole.table("dc").rows;
    const auto& b = condensing.table("dc").rows;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        for (std::size_t c = 0; c < a[k].size(); ++c) EXPECT_NEAR(a[k][c], b[k][c], 1e-9 * std::fabs(a[k][c])) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Circuits, CondensedNewton,
    ::testing::Values(
        // Charge storage, a static device and a self-heated one on one source.
        "three kinds of device\n"
        "V1 in 0 SIN(0 10 20k)\nR1 in a 2\n"
        "D1 a o TYPE_DYN=1 TAU=100n C0_JNCT=100p\n"
        "D2 o 0 TYPE_DYN=1 TAU=1u C0_JNCT=1n\n"
        "D3 a 0 TYPE_DYN=0\n"
        "D4 0 o TYPE_THERM=2 R_THERM_I=5 C_THERM_J=1u\n"
        "C1 o 0 1u\nRL o 0 50\n.options method=gear\n.tran 100n 200u\n.print tran V(a) V(o)\n",
        // A static sweep through the junction law's crossover.
        kForwardSweep,
        // Five charge-storage branches alike, four of them eliminated side by side.
        "bank\nV1 in 0 SIN(0 5 1meg)\n"
        "D1 in o1 TYPE_DYN=1 TAU=100n C0_JNCT=100p\nR1 o1 0 10\n"
        "D2 in o2 TYPE_DYN=1 TAU=100n C0_JNCT=100p\nR2 o2 0 20\n"
        "D3 in o3 TYPE_DYN=1 TAU=100n C0_JNCT=100p\nR3 o3 0 30\n"
        "D4 in o4 TYPE_DYN=1 TAU=100n C0_JNCT=100p\nR4 o4 0 40\n"
        "D5 in o5 TYPE_DYN=1 TAU=100n C0_JNCT=100p\nR5 o5 0 50\n"
        ".options method=gear\n.tran 10n 3u\n.print tran V(o1) V(o5)\n",
        // A self-heated operating point: lagged stepping holds the thermal rows.
        "self-heating\nI1 0 a 10\nD1 a 0 TYPE_THERM=1\n.op\n.print op D1:V D1:TEMP_JNCT\n"));

#endif

}  // namespace
}  // namespace hostsim::test
