// Controlled sources and coupled inductors against their closed forms, the
// names they refer to inside a subcircuit, and the misuse of every element
// that refers to another one.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "helpers.h"

namespace hostsim::test {
namespace {

using Complex = std::complex<double>;

// V1 drives the control node c through R1; VS carries the current of the
// load RM || CM at c, the control of F and H.  Each output drives 1 kOhm
// to ground.
constexpr const char* kControlledSources = R"(controlled sources
V1 in 0 DC 2 AC 1
R1 in c 1k
VS c m 0
RM m 0 2k
CM m 0 100n
E1 e 0 c 0 3
RE e 0 1k
G1 g 0 c 0 2m
RG g 0 1k
F1 f 0 VS 4
RF f 0 1k
H1 h 0 VS 100
RH h 0 1k
.op
.ac dec 3 10 100k
.print op V(e) V(g) V(f) V(h)
.print ac V(e) V(g) V(f) V(h)
)";

// The control voltage V(c) and the current of VS at angular frequency w
// (0 for DC), by hand.
struct Controls {
    Complex voltage, current;
};
Controls controls_at(double w, double v1) {
    const Complex load = 1.0 / (1.0 / 2e3 + Complex(0.0, w * 100e-9));
    const Complex vc = v1 * load / (1e3 + load);
    return {vc, vc / load};
}

// Each output as a factor times one of the controls, with ngspice's signs:
// G and F drive their current out of their first node, through the source,
// into the second, so it flows from ground up through the 1 kOhm load.
struct Output {
    const char* label;
    double factor;
    bool follows_current;
};
constexpr Output kOutputs[] = {
    {"V(e)", 3.0, false},
    {"V(g)", -2e-3 * 1e3, false},
    {"V(f)", -4.0 * 1e3, true},
    {"V(h)", 100.0, true},
};

Complex expected(const Output& o, const Controls& c) { return o.factor * (o.follows_current ? c.current : c.voltage); }

TEST(ControlledSources, FollowTheirControlsAtDcAndInAc) {
    RunOptions cartesian;
    cartesian.ac_format = RunOptions::AcFormat::Cartesian;
    const Simulation run = simulate(kControlledSources, "", cartesian);
    const ResultTable& op = run.table("op");
    const ResultTable& ac = run.table("ac");
    ASSERT_GE(ac.rows.size(), 13u);
    for (const Output& o : kOutputs) {
        const double dc = expected(o, controls_at(0.0, 2.0)).real();
        EXPECT_NEAR(op.values(o.label)[0], dc, 1e-9 * std::fabs(dc)) << o.label;
        const auto re = ac.values(std::string("re(") + o.label + ")");
        const auto im = ac.values(std::string("im(") + o.label + ")");
        for (std::size_t k = 0; k < ac.rows.size(); ++k) {
            const Complex want = expected(o, controls_at(2.0 * std::numbers::pi * ac.rows[k][0], 1.0));
            EXPECT_LT(std::abs(Complex(re[k], im[k]) - want), 1e-9 * std::abs(want))
                << o.label << " at " << ac.rows[k][0] << " Hz";
        }
    }
}

// A transformer: L1 = 1 mH driven through 1 mOhm, L2 = 4 mH loaded with
// R2 = 100 Ohm, M = k sqrt(L1 L2).  The secondary obeys
// v2 + tau dv2/dt = (M / L1) v1 with tau = L2 (1 - k^2) / R2, whatever
// drives the primary: in AC v2 / v1 = (M / L1) / (1 + j w tau), and after a
// step of v1 v2 rises as (M / L1) v1 (1 - exp(-t / tau)) to the ratio
// k sqrt(L2 / L1).
std::string transformer(double k) {
    return "transformer\nV1 in 0 PULSE(0 1 0 1n 1n 1 2) AC 1\nRS in p 1m\nL1 p 0 1m\nL2 s 0 4m\nK1 L1 L2 " +
           std::to_string(k) +
           "\nR2 s 0 100\n.tran 0.2u 300u\n.ac dec 5 100 1meg\n.print tran V(s) V(p)\n.print ac V(s) V(p)\n";
}

class Transformer : public ::testing::TestWithParam<double> {};

TEST_P(Transformer, SecondaryFollowsTheRatioWithItsLeakageTimeConstant) {
    const double k = GetParam();
    const double ratio = k * std::sqrt(4e-3 / 1e-3);
    // tstop is more than 10 tau.
    const double tau = 4e-3 * (1.0 - k * k) / 100.0;
    RunOptions cartesian;
    cartesian.ac_format = RunOptions::AcFormat::Cartesian;
    const Simulation run = simulate(transformer(k), "", cartesian);

    const ResultTable& ac = run.table("ac");
    for (const auto& row : ac.rows) {
        const Complex v2(row[1], row[2]), v1(row[3], row[4]);
        const Complex want = ratio / Complex(1.0, 2.0 * std::numbers::pi * row[0] * tau);
        EXPECT_LT(std::abs(v2 / v1 - want), 1e-6 * std::abs(want)) << row[0] << " Hz";
    }

    const ResultTable& tran = run.table("tran");
    double worst = 0.0;
    for (const auto& row : tran.rows) {
        if (row[0] < 0.2 * tau) continue;
        const double want = ratio * row[2] * (1.0 - std::exp(-(row[0] - 1e-9) / tau));
        worst = std::max(worst, std::fabs(row[1] - want) / std::fabs(ratio));
    }
    std::printf("transformer k = %g: transient error %.3g of the ratio\n", k, worst);
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(tran.rows.back()[1] / tran.rows.back()[2], ratio, 1e-3 * std::fabs(ratio));
}

INSTANTIATE_TEST_SUITE_P(Couplings, Transformer, ::testing::Values(0.9, -0.6));

// Inside a subcircuit F, H and K name the subcircuit's own elements, though
// the top level has elements of the same names with other currents.
TEST(ControlledSources, NamesInsideASubcircuitAreItsOwn) {
    const Simulation run = simulate(R"(subcircuit scope
.subckt stage in out
VS in m 0
RM m 0 1k
F1 out 0 VS 2
RO out 0 1k
RL in p 1k
L1 p 0 1m
L2 sec 0 1m
K1 L1 L2 0.5
RS sec 0 1meg
.ends
V1 a 0 DC 1 AC 1
RA a b 1
VS b 0 0
RT1 a t1 1k
L1 t1 0 1
RT2 a t2 1k
L2 t2 0 4
X1 a out stage
.op
.ac lin 1 1k 1k
.print op V(out)
.print ac V(X1.sec) V(X1.p)
)");
    // I(X1.VS) = 1 mA, so V(out) = -2 V; the top level's VS carries 1 A.
    EXPECT_NEAR(run.table("op").values("V(out)")[0], -2.0, 1e-9);
    // M / L1 of the subcircuit's equal inductors is k = 0.5; the top
    // level's would give 0.5 sqrt(4 / 1) = 1.
    const ResultTable& ac = run.table("ac");
    EXPECT_NEAR(ac.values("mag(V(x1.sec))")[0] / ac.values("mag(V(x1.p))")[0], 0.5, 1e-4);
}

// Every misuse of an element that refers to a model, a source or an
// inductor, and of the switch's .model, stops at its line.
TEST(ControlledSources, MisuseGivesFileLineAndMessage) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"t\nV1 c 0 1\n.model M1 XYZ(A=1)\n", "test.cir:3: .model M1: type 'XYZ' is not known (known: D, SW)"},
        {"t\nV1 c 0 1\nS1 a 0 c 0\nR1 a 0 1\n.op\n",
         "test.cir:3: S1: missing model (S<name> n+ n- nc+ nc- MODEL [ON|OFF])"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 NONE\nR1 a 0 1\n.op\n", "test.cir:3: S1: unknown model 'NONE'"},
        {"t\n.model DM D(TAU=1u)\nV1 c 0 1\nS1 a 0 c 0 DM\n",
         "test.cir:4: S1: model DM is of type D; S lines need a model of type SW"},
        {"t\n.model SM SW(RON=1)\nV1 c 0 1\nD1 c 0 SM\n",
         "test.cir:4: D1: model SM is of type SW; D lines need a model of type D"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 SM DIM\n.model SM SW\n",
         "test.cir:3: S1: expected ON or OFF after the model, found 'DIM'"},
        {"t\nV1 c 0 1\nS1 a 0 c\n", "test.cir:3: S1: missing node (S lines have 4 nodes)"},
        {"t\nV1 c 0 1\nE1 e 0 c 3\n", "test.cir:3: E1: missing gain (E<name> n+ n- nc+ nc- gain)"},
        {"t\nV1 c 0 1\nG1 g 0 c\n", "test.cir:3: G1: missing node (G lines have 4 nodes)"},
        {"t\nV1 c 0 1\nE1 e 0 c 0 3 4\n", "test.cir:3: E1: unexpected '4' after the gain"},
        {"t\nV1 c 0 1\nF1 f\n", "test.cir:3: F1: missing node (F lines have 2 nodes)"},
        {"t\nV1 c 0 1\nH1 h 0 V1\n", "test.cir:3: H1: missing gain (H<name> n+ n- VSOURCE transresistance)"},
        {"t\nV1 c 0 1\nR1 c 0 1k\nF1 f 0 R1 2\nRF f 0 1k\n.op\n", "test.cir:4: F1: R1 is not a voltage source"},
        {"t\nV1 c 0 1\nH1 h 0 VX 2\nRH h 0 1k\n.op\n",
         "test.cir:3: H1: there is no element VX (a voltage source is needed)"},
        {"t\nV1 c 0 1\nL1 c 0 1m\nK1 L1 L9 0.5\n", "test.cir:4: K1: there is no element L9 (an inductor is needed)"},
        {"t\nV1 c 0 1\nL1 c 0 1m\nR1 c 0 1\nK1 L1 R1 0.5\n", "test.cir:5: K1: R1 is not an inductor"},
        {"t\nL1 c 0 1m\nL2 d 0 1m\nK1 L1 L2 1.5\n",
         "test.cir:4: K1: the coupling coefficient 1.5 is not within 0 < |k| <= 1"},
        {"t\nL1 c 0 1m\nL2 d 0 1m\nK1 L1 L2 0\n", "test.cir:4: K1: the coupling coefficient 0 is not within"},
        {"t\nL1 c 0 1m\nK1 L1 l1 0.5\n", "test.cir:3: K1: couples L1 with itself"},
        {"t\nL1 c 0 1m\nL2 d 0 1m\nK1 L1 L2\n", "test.cir:4: K1: missing coupling coefficient (K<name> L1 L2 k)"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 SM\n.model SM SW(RON=0)\n", "test.cir:4: .model SM: RON must be positive"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 SM\n.model SM SW(ROFF=-1)\n", "test.cir:4: .model SM: ROFF must be positive"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 SM\n.model SM SW(VH=-0.1)\n", "test.cir:4: .model SM: VH must not be negative"},
        {"t\nV1 c 0 1\nS1 a 0 c 0 SM\n.model SM SW(IT=1)\n",
         "test.cir:4: .model SM: a switch has no parameter 'IT' (known: RON, ROFF, VT, VH)"},
        // Inside a subcircuit the controlling source is the subcircuit's own.
        {"t\n.subckt S o\nF1 o 0 VT 2\nR1 o 0 1\n.ends\nVT a 0 1\nX1 b S\n",
         "test.cir:3: X1.F1: there is no element X1.VT (a voltage source is needed)"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.text << "\n -> " << message;
    }
}

}  // namespace
}  // namespace hostsim::test
