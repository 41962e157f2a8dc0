// The voltage-controlled switch: its hysteresis on a triangle, the time
// points the step control puts at its changes, its state at an operating
// point (the ON and OFF flags, states that settle over several solutions)
// and in AC.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "helpers.h"

namespace hostsim::test {
namespace {

// V1 = 1 V drives out through 1 kOhm; S1 shorts out with RON = 1 Ohm, so
// V(out) is about 1 mV while the switch is on and 1 V while it is off.
constexpr double kOnLevel = 0.5;
bool on_at(double v_out) { return v_out < kOnLevel; }

TEST(Switch, ChangesOnATriangleWhereItsControlCrossesTheHysteresisBand) {
    // The control rises from 0 to 2 V over 1 ms and falls back: it crosses
    // VT + VH = 1.5 V at 0.75 ms and VT - VH = 0.5 V at 1.75 ms.
    const Simulation run = simulate(R"(switch on a triangle
VC c 0 PWL(0 0 1m 2 2m 0)
V1 in 0 1
R1 in out 1k
S1 out 0 c 0 SMOD
.model SMOD SW(RON=1 ROFF=1meg VT=1 VH=0.5)
.tran 1u 2m
.print tran V(out)
)");
    const ResultTable& t = run.table("tran");
    const double crossings[] = {0.75e-3, 1.75e-3};
    const double resolution = 1e-3 * 1e-6;  // of tstep
    std::vector<double> changes;  // the last point of each old state
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        if (on_at(t.rows[k][1]) != on_at(t.rows[k - 1][1])) changes.push_back(t.rows[k - 1][0]);
    }
    ASSERT_EQ(changes.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_GE(changes[k], crossings[k] - 1e-15) << k;
        EXPECT_LE(changes[k], crossings[k] + resolution) << k;
    }
    std::printf("switch on a triangle: changes %.3g s and %.3g s after the crossings\n", changes[0] - crossings[0],
                changes[1] - crossings[1]);
}

// A capacitor, charged to 1 V through R1 = 1 MOhm, discharged through RD
// and a switch that turns on where a ramp crosses VT, between two of the
// steps tmax allows: it follows the exponential from the crossing only when
// a time point lands at the crossing.
TEST(Switch, DischargesACapacitorFromTheCrossingOn) {
    const Simulation run = simulate(R"(switch discharges a capacitor
VC c 0 PWL(0 0 1m 1)
V1 in 0 1
R1 in out 1meg
C1 out 0 1u
S1 out d c 0 SMOD
RD d 0 999
.model SMOD SW(RON=1 ROFF=1e15 VT=0.1003)
.tran 10u 3m
.print tran V(out)
)");
    const double t_on = 0.1003e-3;
    const double r_on = 999.0 + 1.0, r_feed = 1e6;
    const double v_end = r_on / (r_on + r_feed);
    const double tau = 1e-6 * r_on * r_feed / (r_on + r_feed);
    double worst = 0.0;
    for (const auto& row : run.table("tran").rows) {
        if (row[0] <= t_on + 0.05 * tau) continue;
        const double exact = v_end + (1.0 - v_end) * std::exp(-(row[0] - t_on) / tau);
        worst = std::max(worst, std::fabs(row[1] - exact));
    }
    std::printf("switch discharges a capacitor: largest error %.3g V\n", worst);
    EXPECT_LT(worst, 1e-3);
}

// The state at an operating point: the control above, below or inside the
// band VT +- VH = 1 +- 0.5 V, with the instance's flag.
TEST(Switch, TakesItsStateAtAnOperatingPointFromItsControlAndItsFlag) {
    struct Case {
        double control;
        const char* flag;
        bool on;
    };
    const Case cases[] = {
        {0.2, "ON", false}, {1.8, "OFF", true}, {1.0, "ON", true}, {1.0, "OFF", false}, {1.0, "", false},
    };
    for (const Case& c : cases) {
        const Simulation run = simulate("switch at an operating point\nVC c 0 " + std::to_string(c.control) +
                                        "\nV1 in 0 1\nR1 in out 1k\nS1 out 0 c 0 SMOD " + c.flag +
                                        "\n.model SMOD SW(RON=1 VT=1 VH=0.5)\n.op\n.print op V(out)\n");
        EXPECT_EQ(on_at(run.table("op").values("V(out)")[0]), c.on) << c.control << " " << c.flag;
    }
}

// S2's control is S1's output: S1 turns on only after the first solution,
// and S2, flagged ON, turns off only after the second.
TEST(Switch, StatesSettleOverSeveralSolutions) {
    const Simulation run = simulate(R"(switches in a chain
VC c 0 2
V1 in 0 1
R1 in a 1k
S1 a 0 c 0 SMOD
R2 in b 1k
S2 b 0 a 0 SMOD ON
.model SMOD SW(RON=1 VT=0.4 VH=0.1)
.op
.print op V(a) V(b)
)");
    const ResultTable& op = run.table("op");
    EXPECT_TRUE(on_at(op.values("V(a)")[0]));
    EXPECT_FALSE(on_at(op.values("V(b)")[0]));
}

TEST(Switch, ThatTurnsItsOwnControlBackAcrossItsThresholdIsAnError) {
    const std::string message = error_of(R"(switch against itself
V1 in 0 2
R1 in out 1k
S1 out 0 out 0 SMOD
.model SMOD SW(RON=1 VT=1)
.op
)");
    EXPECT_NE(message.find("test.cir:6: DC operating point: switch S1 does not settle"), std::string::npos) << message;
}

// A .dc sweep carries the state from point to point: up from 0 V the
// switch turns on above 1.5 V, down from 2 V it stays on down to 0.5 V.
TEST(Switch, ADcSweepShowsTheHysteresis) {
    const Simulation run = simulate(R"(switch in a sweep
VC c 0 0
V1 in 0 1
R1 in out 1k
S1 out 0 c 0 SMOD
.model SMOD SW(RON=1 VT=1 VH=0.5)
.dc VC 0 2 0.1
.dc VC 2 0 -0.1
.print dc V(out)
)");
    for (std::size_t sweep = 0; sweep < 2; ++sweep) {
        for (const auto& row : run.tables[sweep].rows) {
            const double vc = row[0];
            if (std::fabs(vc - 1.5) < 0.01 || std::fabs(vc - 0.5) < 0.01) continue;
            const bool want = sweep == 0 ? vc > 1.5 : vc > 0.5;
            EXPECT_EQ(on_at(row[1]), want) << "sweep " << sweep << " at " << vc;
        }
    }
}

// The switch turns itself on (its control falls from 2 V to 1 V through
// RON = 1 kOhm), which leaves its control inside the band, where its flag
// OFF alone would have it off: the AC analysis keeps the operating point's
// state, and the control node's AC voltage is the divider of the on state.
TEST(Switch, KeepsTheOperatingPointsStateInAc) {
    const Simulation run = simulate(R"(switch in ac
VC in 0 DC 2 AC 1
R1 in c 1k
S1 c 0 c 0 SMOD OFF
.model SMOD SW(RON=1k ROFF=1meg VT=1 VH=0.5)
.op
.ac lin 1 1k 1k
.print op V(c)
.print ac V(c)
)");
    EXPECT_NEAR(run.table("op").values("V(c)")[0], 1.0, 1e-9);
    EXPECT_NEAR(run.table("ac").values("mag(V(c))")[0], 0.5, 1e-9);
}

}  // namespace
}  // namespace hostsim::test
