// The table of dynamic quantities: the charges and fluxes that capacitors and
// inductors append, the rate tolerance that follows the largest coefficient a
// quantity's rate entered an equation with, and the step that the local
// truncation error of a quantity allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/elements/passive.h"
#include "engine/integration.h"
#include "engine/netlist.h"

namespace hostsim::test {
namespace {

struct PassiveCase {
    char type;
    int a, b;  // unknowns of its nodes, -1 for ground
    double value;
    double expected;  // its quantity at x below
    double tolerance;
};

TEST(DynamicQuantities, ChargesAndFluxesFollowTheUnknowns) {
    const Options o;
    // x: node voltages 0.75 and -0.5, then an inductor's branch current.
    const std::vector<double> x{0.75, -0.5, 3.0};
    const PassiveCase cases[] = {
        {'C', 0, 1, 2e-6, 2e-6 * 1.25, o.abstol},  // floating: C (v(a) - v(b))
        {'C', 0, -1, 2e-6, 2e-6 * 0.75, o.abstol},
        {'C', -1, 1, 2e-6, 2e-6 * 0.5, o.abstol},
        {'L', 0, 1, 1e-3, 1e-3 * 3.0, o.vntol},  // L i, whatever the nodes
    };
    for (const PassiveCase& c : cases) {
        Element e;
        e.type = c.type;
        e.name = std::string(1, c.type) + "1";
        e.value = c.value;
        std::unique_ptr<TwoTerminal> element;
        if (c.type == 'C') {
            element = std::make_unique<Capacitor>(e, c.a, c.b);
        } else {
            element = std::make_unique<Inductor>(e, c.a, c.b);
            std::vector<Unknown> unknowns(2);
            element->add_unknowns(unknowns);
            ASSERT_EQ(unknowns.size(), 3u);
        }
        DynamicQuantities table;
        table.add(0, -1, 1.0, o.abstol, 0.0);  // another element's quantity first
        element->add_dynamics(table, o);
        ASSERT_EQ(table.size(), 2u) << e.name;
        std::vector<double> values;
        table.write(x, values);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0], 0.75);
        EXPECT_FALSE(table.rate_tolerance(0).has_value());
        EXPECT_DOUBLE_EQ(values[1], c.expected) << e.name << " " << c.a << " " << c.b;
        ASSERT_TRUE(table.rate_tolerance(1).has_value());
        EXPECT_EQ(*table.rate_tolerance(1), c.tolerance) << e.name;
    }
}

TEST(DynamicQuantities, RateToleranceFollowsTheLargestCoefficientSeen) {
    DynamicQuantities table;
    table.add(0, -1, 1.0, 1e-12, 0.0);
    table.add(1, 0, 1.0, 1e-12, 0.0);
    const std::vector<double> x{2.0, 5.0};
    std::vector<double> values;
    table.write(x, values);
    EXPECT_FALSE(table.rate_tolerance(0).has_value());
    EXPECT_EQ(values[1], 3.0);

    table.note_coefficient(0, -4.0);
    table.note_coefficient(0, 2.0);  // smaller: the tolerance stays
    ASSERT_TRUE(table.rate_tolerance(0).has_value());
    EXPECT_EQ(*table.rate_tolerance(0), 1e-12 / 4.0);
    EXPECT_EQ(table.rate_coefficient(0), 4.0);
    EXPECT_FALSE(table.rate_tolerance(1).has_value()) << "a note reaches its own quantity only";
}


// The values of `quantity_at` accepted at 0, h and 2h by Gear-2 with steps
// h; returns the point 3h, with step h, at which they are judged.
template <typename At>
Point accept_three_points(History& history, At quantity_at, double h) {
    history.start(quantity_at(0.0), 0.0);
    Point p;
    for (int k = 1; k <= 2; ++k) {
        p.time = k * h;
        p.step = h;
        set_integration(p, Integration::Gear2, h, h);
        history.accept(quantity_at(p.time), p);
    }
    p.time = 3 * h;
    return p;
}

// A quantity q(t) = offset + t^3 accepted at 0, h and 2h and judged at 3h by
// Gear-2: its third divided difference is 1, so SPICE's error measure is
// 2/9 h^3, and the step it allows follows in closed form from the one
// allowance that dominates.
struct TruncationCase {
    const char* what;
    double offset, reltol, chgtol, tolerance, coefficient;
    double expected_ratio;  // allowed step / h
};

TEST(DynamicQuantities, TruncationErrorAllowsTheStepOfItsLargestAllowance) {
    constexpr double h = 1e-3, trtol = 7.0, error = 2.0 / 9.0 * h * h * h;
    const TruncationCase cases[] = {
        // trtol h tolerance = error (h'/h)^2: the flow allowance, as h.
        {"flow", 0.0, 1e-15, 0.0, 1.0, 1.0, std::sqrt(trtol * h * 1.0 / error)},
        // trtol reltol |q| = error (h'/h)^3: the quantity's own allowance.
        {"amount", 1.0, 1e-3, 0.0, 1e-30, 1.0, std::cbrt(trtol * 1e-3 / error)},
        // Near zero the floor chgtol is a charge: chgtol / c for a current
        // whose rate enters its equations times c = 1 nH.
        {"charge floor", 0.0, 1e-15, 1e-14, 1e-30, 1e-9, std::cbrt(trtol * 1e-14 / 1e-9 / error)},
    };
    for (const TruncationCase& c : cases) {
        Options o;
        o.reltol = c.reltol;
        o.chgtol = c.chgtol;
        o.trtol = trtol;
        DynamicQuantities table;
        table.add(0, -1, 1.0, c.tolerance, 0.0);
        table.note_coefficient(0, c.coefficient);
        History history(1);
        std::vector<double> values;
        auto at = [&](double t) {
            table.write({c.offset + t * t * t}, values);
            return values;
        };
        const Point p = accept_three_points(history, at, h);
        const double ratio = history.truncation_ratio(at(p.time), table, {}, p, Integration::Gear2, o);
        EXPECT_NEAR(ratio, c.expected_ratio, 1e-6 * c.expected_ratio) << c.what;
    }
}

// q0(t) = t^3 beside two constant charges q1 = 1 and q2 = 4 (no error of
// their own), accepted at 0, h and 2h and judged at 3h by Gear-2: alone, q0
// is allowed reltol |q0|; as a member of groups, reltol times the largest
// |sum c q| of its groups over its own |c|.
struct SharedCase {
    const char* what;
    std::vector<SharedCharges::Member> members;
    std::vector<std::uint32_t> ends;
    double allowed_magnitude;  // of q0 at 3h, with 27 h^3 its own
};

TEST(DynamicQuantities, SharedChargesAllowTheRelativeErrorOfTheirSum) {
    constexpr double h = 1e-3, trtol = 7.0, reltol = 1e-3, error = 2.0 / 9.0 * h * h * h;
    constexpr double own = 27.0 * h * h * h;
    const SharedCase cases[] = {
        {"alone", {}, {}, own},
        {"with q1, both entering as -q", {{0, -1.0}, {1, -1.0}}, {2}, 1.0 + own},
        {"entering as 2 q0 + q1", {{0, 2.0}, {1, 1.0}}, {2}, (1.0 + 2.0 * own) / 2.0},
        {"in two groups", {{0, 1.0}, {1, 1.0}, {0, 1.0}, {2, 1.0}}, {2, 4}, 4.0 + own},
        {"a group without q0", {{1, 1.0}, {2, 1.0}}, {2}, own},
    };
    for (const SharedCase& c : cases) {
        Options o;
        o.reltol = reltol;
        o.chgtol = 0.0;
        o.trtol = trtol;
        DynamicQuantities table;
        for (int q = 0; q < 3; ++q) {
            table.add(q, -1, 1.0, 1e-30, 0.0);
            table.note_coefficient(static_cast<std::size_t>(q), 1.0);
        }
        History history(3);
        std::vector<double> values;
        auto at = [&](double t) {
            table.write({t * t * t, 1.0, 4.0}, values);
            return values;
        };
        const Point p = accept_three_points(history, at, h);
        SharedCharges shared;
        shared.members = c.members;
        shared.ends = c.ends;
        // The flow's allowance (reltol |dq0/dt| h) stays below the amount's
        // in every case but the first, where it gives the longer step.
        const double by_amount = std::cbrt(trtol * reltol * c.allowed_magnitude / error);
        const double rate = history.rate(p, 0, own);
        const double by_flow = std::sqrt(trtol * h * reltol * std::fabs(rate) / error);
        const double ratio = history.truncation_ratio(at(p.time), table, shared, p, Integration::Gear2, o);
        EXPECT_NEAR(ratio, std::max(by_amount, by_flow), 1e-9 * ratio) << c.what;
    }
}

TEST(DynamicQuantities, HistoryKeepsEveryAcceptedValueAndRate) {
    // Points accepted under each formula, without derivatives too (an
    // operating point's rates are 0), checked against the history kept the
    // straightforward way: the newest two values and the last rates, each
    // rate by the formula's weights from the values before it.
    constexpr std::size_t count = 37;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    auto values_at = [&] {
        std::vector<double> now(count);
        for (auto& v : now) v = value(random);
        return now;
    };
    History history(count);
    std::vector<double> now = values_at();
    history.start(now, 0.0);
    std::vector<double> last(count), before(count), rate(count, 0.0);
    for (std::size_t q = 0; q < count; ++q) last[q] = before[q] = now[q];
    const Integration methods[] = {Integration::BackwardEuler, Integration::Trapezoidal, Integration::Gear2,
                                   Integration::Gear2, Integration::Trapezoidal, Integration::Gear2};
    double t = 0.0, h1 = 1e-6;
    for (int k = 0; k < 12; ++k) {
        Point p;
        const double h = 1e-6 * (1.0 + 0.37 * k);
        p.time = t + h;
        p.step = h;
        if (k != 4) set_integration(p, methods[k % 6], h, h1);  // k = 4: no derivatives
        now = values_at();
        history.accept(now, p);
        for (std::size_t q = 0; q < count; ++q) {
            rate[q] = p.coefficient == 0.0
                          ? 0.0
                          : p.coefficient * (now[q] - last[q]) + p.previous2 * (before[q] - last[q]) + p.rate * rate[q];
            before[q] = last[q];
            last[q] = now[q];
        }
        // rate() at the next point reads the newest two values and rate.
        Point next;
        set_integration(next, Integration::Gear2, 0.5e-6, h);
        next.rate = -0.5;
        for (std::size_t q = 0; q < count; ++q) {
            const double v = value(random);
            const double want = next.coefficient * (v - last[q]) + next.previous2 * (before[q] - last[q]) + next.rate * rate[q];
            ASSERT_EQ(history.rate(next, q, v), want) << "point " << k << ", quantity " << q;
        }
        t = p.time;
        h1 = h;
    }
}

TEST(DynamicQuantities, ShortestStepEqualsTheSmallestOfEveryQuantitysRoots) {
    // The roots are skipped for quantities that cannot give a shorter step;
    // the result must be the one of taking every root.  Allowances spread
    // over 24 decades, below and above 1, with runs of equal and of nearly
    // equal ones.
    std::mt19937_64 random(20261224);
    std::uniform_real_distribution<double> decade(0.0, 24.0);
    for (int order : {1, 2}) {
        for (int trial = 0; trial < 200; ++trial) {
            const double shift = trial % 2 == 0 ? -12.0 : 0.0;
            ShortestStep fast(order, 1e30);
            double straightforward = 1e30;
            double last = 1.0;
            for (int q = 0; q < 300; ++q) {
                double by_flow = std::pow(10.0, shift + decade(random));
                double by_amount = std::pow(10.0, shift + decade(random));
                if (q % 7 == 3) by_flow = last;
                if (q % 11 == 5) by_flow = std::nextafter(last, 0.0);
                last = by_flow;
                fast.offer(by_flow, by_amount);
                const double root = order == 1 ? std::max(by_flow, std::sqrt(by_amount))
                                               : std::max(std::sqrt(by_flow), std::cbrt(by_amount));
                straightforward = std::min(straightforward, root);
            }
            ASSERT_EQ(fast.ratio(), straightforward) << "order " << order << ", trial " << trial;
        }
    }
}

}  // namespace
}  // namespace hostsim::test
