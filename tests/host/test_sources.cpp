// What a source loads at each Newton iteration: its time function's value at
// the point, scaled by source stepping, which it evaluates once per time
// point; a kept value must never outlive its time, its sweep or its scale.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/elements/source.h"
#include "engine/integration.h"
#include "engine/netlist.h"
#include "engine/waveform.h"

namespace hostsim {
namespace {

Element source_element(char type, Waveform::Kind kind, std::vector<double> args) {
    Element e;
    e.type = type;
    e.name = std::string(1, type) + "1";
    e.source.kind = kind;
    e.source.dc = 0.25;
    e.source.args = std::move(args);
    return e;
}

// The residual source s loads into the row of node 0 (a current source from
// ground into it) or of its branch (a voltage source from node 0 to ground).
double loaded(Source& s, const Point& p, int row, int unknowns) {
    SparsePattern pattern;
    s.reserve(pattern);
    pattern.finalize(unknowns);
    s.bind(pattern);
    std::vector<double> x(static_cast<std::size_t>(unknowns), 0.0), f(x.size()), scale(x.size());
    std::vector<double> jacobian(static_cast<std::size_t>(pattern.nonzeros()));
    History history;
    DynamicQuantities dynamics;
    Assembly assembly(x, p, history, dynamics, f, jacobian, scale);
    s.load(assembly);
    return f[static_cast<std::size_t>(row)];
}

TEST(Sources, EveryIterationLoadsTheTimeFunctionAtItsPoint) {
    const double tstep = 1e-6, tstop = 1e-4;
    const Element elements[] = {
        source_element('V', Waveform::Kind::Sin, {0.5, 2.0, 25e3, 3e-6, 1e4}),
        source_element('V', Waveform::Kind::Sin, {0.0, 1.0, 50e3}),
        source_element('I', Waveform::Kind::Pulse, {0.0, 1.0, 1e-6, 2e-6, 2e-6, 5e-6, 20e-6}),
        source_element('I', Waveform::Kind::Pwl, {0.0, 0.0, 1e-5, 3.0, 2e-5, -1.0}),
    };
    // Iterations at one time, a step rejected back to an earlier time, a
    // time visited again, and source stepping's scales at a fixed time.
    const struct {
        double time, scale;
    } points[] = {{0.0, 1.0},  {2e-6, 1.0}, {2e-6, 1.0}, {7e-6, 1.0},   {4e-6, 1.0}, {4e-6, 1.0},
                  {7e-6, 1.0}, {7e-6, 0.5}, {7e-6, 0.0}, {1.1e-5, 1.0}, {2e-6, 0.3}, {5e-5, 1.0}};
    for (const Element& e : elements) {
        const SourceFunction function(e.source, tstep, tstop);
        std::unique_ptr<Source> s;
        std::vector<Unknown> unknowns(1);
        if (e.type == 'V') {
            s = std::make_unique<VoltageSource>(e, 0, -1, Family::Transient, tstep, tstop);
        } else {
            s = std::make_unique<CurrentSource>(e, -1, 0, Family::Transient, tstep, tstop);
        }
        s->add_unknowns(unknowns);
        const int row = e.type == 'V' ? 1 : 0;
        for (const auto& at : points) {
            Point p;
            p.time = at.time;
            p.source_scale = at.scale;
            // A voltage source's branch row reads v(a) - value, a current
            // source's node row receives -value.
            EXPECT_EQ(loaded(*s, p, row, static_cast<int>(unknowns.size())), -at.scale * function.at(at.time))
                << e.name << " at " << at.time << " scaled " << at.scale;
            EXPECT_EQ(s->value(at.time), function.at(at.time));
        }
        // A sweep replaces the time function at once, even at the time kept.
        s->sweep(4.0);
        Point p;
        p.time = 7e-6;
        EXPECT_EQ(loaded(*s, p, row, static_cast<int>(unknowns.size())), -4.0) << e.name;
    }
}

}  // namespace
}  // namespace hostsim
