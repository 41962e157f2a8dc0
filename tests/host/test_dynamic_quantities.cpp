// The table of dynamic quantities: the charges and fluxes that capacitors and
// inductors append, and the rate tolerance that follows the largest
// coefficient a quantity's rate entered an equation with.
#include <gtest/gtest.h>

#include <memory>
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
        std::vector<DynamicValue> values;
        table.write(x, values);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0].value, 0.75);
        EXPECT_FALSE(values[0].rate_tolerance.has_value());
        EXPECT_DOUBLE_EQ(values[1].value, c.expected) << e.name << " " << c.a << " " << c.b;
        ASSERT_TRUE(values[1].rate_tolerance.has_value());
        EXPECT_EQ(*values[1].rate_tolerance, c.tolerance) << e.name;
    }
}

TEST(DynamicQuantities, RateToleranceFollowsTheLargestCoefficientSeen) {
    DynamicQuantities table;
    table.add(0, -1, 1.0, 1e-12, 0.0);
    table.add(1, 0, 1.0, 1e-12, 0.0);
    const std::vector<double> x{2.0, 5.0};
    std::vector<DynamicValue> values;
    table.write(x, values);
    EXPECT_FALSE(values[0].rate_tolerance.has_value());
    EXPECT_EQ(values[1].value, 3.0);

    table.note_coefficient(0, -4.0);
    table.note_coefficient(0, 2.0);  // smaller: the tolerance stays
    table.write(x, values);
    ASSERT_TRUE(values[0].rate_tolerance.has_value());
    EXPECT_EQ(*values[0].rate_tolerance, 1e-12 / 4.0);
    EXPECT_FALSE(values[1].rate_tolerance.has_value()) << "a note reaches its own quantity only";
}

}  // namespace
}  // namespace hostsim::test
