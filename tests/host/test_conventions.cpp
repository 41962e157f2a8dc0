// The netlist conventions users bring along: .param and braced expressions,
// .model sets, .include, .subckt with X instances, .temp; and the file:line
// errors for each when it is misused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/expression.h"
#include "engine/netlist.h"
#include "engine/numbers.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

namespace fs = std::filesystem;

// The path of the fake device plug-in, given by the build. Tests that need a device to answer pass
// it to simulate or error_of; those that only parse need no plug-in.
const std::string kFake = HOSTSIM_FAKE_DEVICE;

// Linear search by exact name, so callers spell names in upper case as the parser stores them: a
// line's "tau = 5u" is found as "TAU". The pointer points into the element's own vector and holds
// only while the netlist lives. Null means the element has no such parameter, so a name looked up
// here and dereferenced at once must be one that the netlist gives.
const DeviceParameter* parameter(const Element& e, const std::string& name) {
    for (const DeviceParameter& p : e.parameters) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

TEST(Expression, Evaluates) {
    const std::map<std::string, double> names{{"R1", 5.0}, {"W_2", 0.5}};
    // The map holds upper-case names only and the search is exact, so "r1*w_2" gives 5 * 0.5 = 2.5
    // only because the evaluator raises names to upper case before it asks. An unknown name is
    // reported by throwing, which the 'Q' case below relies on.
    const NameLookup lookup = [&](const std::string& n) {
        const auto it = names.find(n);
        if (it == names.end()) throw SimError("undefined parameter '" + n + "'");
        return it->second;
    };
    struct Case {
        const char* text;
        double value;
    };
    // Several rows pin rules that are easy to break. "2^3^2" groups from the right, 2^9 = 512,
    // while "7-2-1" groups from the left. "-2^2" is -(2^2), as the power binds tighter than the
    // sign. "1M" is milli and "meg" is 1e6, letters after a scale as in "10uF" are ignored, and a
    // scale may follow an exponent: "1.5e-3k" is 1.5e-3 * 1e3 = 1.5.
    const Case cases[] = {
        {"2*3+1", 7},          {"2*(3+1)", 8},       {"10/4", 2.5},         {"7-2-1", 4},
        {"2^3^2", 512},        {"-2^2", -4},         {"(-2)^2", 4},         {"--3", 3},
        {"+3", 3},             {"1k+1", 1001},       {"2.2meg/1k", 2200},   {"15u*1e6", 15},
        {"1.5e-3k", 1.5},      {"10uF", 10e-6},      {"1M", 1e-3},          {"2*R1+1k", 1010},
        {"r1*w_2", 2.5},       {"sqrt(16)", 4},      {"exp(0)", 1},         {"log(exp(2))", 2},
        {"log10(1k)", 3},      {"abs(-3)", 3},       {"pow(2, 10)", 1024},  {"min(2,3)", 2},
        {"max(2,3)", 3},       {" 1 + 2 ", 3},       {"SQRT(4)", 2},        {".5", 0.5},
    };
    for (const Case& c : cases) {
        // The tolerance is relative to the expected value, so a row that expects 0 would demand
        // exact equality.
        EXPECT_NEAR(evaluate_expression(c.text, lookup, {"t.cir", 1}), c.value, 1e-12 * std::fabs(c.value)) << c.text;
    }
    // One pair of parentheses more than the limit allows. The expected message spells the limit
    // out as 200, so a change of kMaxExpressionDepth needs those texts changed too.
    const std::string deep = std::string(kMaxExpressionDepth + 1, '(') + "1" + std::string(kMaxExpressionDepth + 1, ')');
    // Signs count as nesting just as parentheses do: "--3" is fine, but a thousand of them must
    // end in an error and not in a thousand nested calls.
    const std::string minus = std::string(1000, '-') + "1";
    struct Bad {
        std::string text;
        const char* reason;
    };
    // Functions are looked up by name and number of arguments together, which is why sqrt with two
    // is "unknown". Overflow and values outside a function's domain are caught by the result not
    // being finite: 1e308*10 becomes infinity, sqrt(-1) a NaN.
    const Bad bad[] = {
        {"1/0", "division by zero"},          {"1/(2-2)", "division by zero"},
        {"2*", "a value is missing"},         {"(1+2", "missing ')'"},
        {"1 2", "unexpected '2'"},            {"", "empty expression"},
        {"foo(1)", "unknown function 'foo'"}, {"sqrt(1,2)", "unknown function of two arguments"},
        {"Q", "undefined parameter 'Q'"},     {"sqrt(-1)", "not a finite number"},
        {"log(0)", "not a finite number"},    {"1e308*10", "not a finite number"},
        {"1..2", "bad number '1..2'"},        {"2*#", "unexpected '#'"},
        {deep, "nested deeper than 200"},     {minus, "nested deeper than 200"},
        {"pow(2", "missing ')'"},
    };
    for (const Bad& b : bad) {
        // An expression that evaluates reaches ADD_FAILURE. Only SimError is caught, so an
        // exception of another type also fails the test.
        try {
            evaluate_expression(b.text, lookup, {"t.cir", 7});
            ADD_FAILURE() << b.text << " evaluated";
        } catch (const SimError& e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << b.text << " -> " << e.what();
        }
    }
}

TEST(Conventions, ParametersBecomeNumbers) {
    // Parameters may refer to later ones, so the order of the lines does not matter: A = 1000, B =
    // 2 * 1000 = 2000, R0 = 2000 + 1 = 2001. One .param line may hold several assignments, and
    // blanks inside braces do not end the value.
    const Netlist n = parse_netlist(R"(t
.param B={A*2}   ; refers to a later .param
.param A=1k R0 = {B + 1}
.param THIRD={1/3} T0=1u
V1 in 0 PULSE(0 {A/100} 0 1n 1n {T0*2} 10u)
R1 in out {2*R0+1k}
C1 out 0 {1n*A/1k}
D1 out 0 TAU={2*T0} IS={THIRD} RB={-1.5e-300*1e-8}
.tran {T0/10} {T0*20}
.end
)",
                                    "test.cir");
    // V1, R1, C1 and D1 in the order of their lines; dot commands make no elements. The indices
    // below rest on this.
    ASSERT_EQ(n.elements.size(), 4u);
    EXPECT_EQ(n.elements[0].source.args[1], 10.0);
    EXPECT_EQ(n.elements[0].source.args[5], 2e-6);
    // 2 * 2001 + 1000 = 5002. Whole numbers of this size are exact in a double, so this can ask
    // for equality, where the capacitance, 1e-9 * 1000 / 1000, may be off in its last digits.
    EXPECT_EQ(n.elements[1].value, 2.0 * 2001.0 + 1000.0);
    EXPECT_DOUBLE_EQ(n.elements[2].value, 1e-9);
    // The device reads numbers: in full precision, "C" conventions.
    const Element& d = n.elements[3];
    // Device parameters are kept as text. A braced value is evaluated and written back as a plain
    // number without a scale letter, so {2*T0} with T0 = 1u becomes "2e-06".
    EXPECT_EQ(parameter(d, "TAU")->value, "2e-06");
    EXPECT_EQ(parameter(d, "IS")->value, format_number(1.0 / 3.0));
    // Reading the text back must give the very same double, so the check is for equality: a third
    // has no finite decimal form and would show any digit dropped on the way.
    double back = 0.0;
    EXPECT_EQ(classify_device_number(parameter(d, "IS")->value, &back), DeviceNumber::Number);
    EXPECT_EQ(back, 1.0 / 3.0);
    // The product, -1.5e-308, lies below the smallest normal double (about 2.2e-308). Such a
    // subnormal value must survive the trip through text as well.
    EXPECT_EQ(parameter(d, "RB")->value, format_number(-1.5e-300 * 1e-8));
    EXPECT_EQ(classify_device_number(parameter(d, "RB")->value, &back), DeviceNumber::Number);
    EXPECT_EQ(back, -1.5e-300 * 1e-8);
    EXPECT_DOUBLE_EQ(n.analyses[0].tstep, 1e-7);
    EXPECT_DOUBLE_EQ(n.analyses[0].tstop, 2e-5);
}

// Devices name their model before it is defined and in either case (DFAST, dfast). The parameter
// list may stand in parentheses or without them, separated by blanks or commas.
TEST(Conventions, ModelSetsAreSharedAndOverridden) {
    const Netlist n = parse_netlist(R"(t
.param T=2u
D1 a 0 DFAST
D2 a 0 dfast TAU=3u
D3 a 0 DPLAIN tau = 5u
.model DFAST D(TAU={T} RB=5m, TEMPAMB=V(amb))
.model DPLAIN D TAU=4u M=1.2
V1 a 0 1
V2 amb 0 25
)",
                                    "test.cir");
    const Element& d1 = n.elements[0];
    // All three come from the .model, as D1 gives none of its own.
    ASSERT_EQ(d1.parameters.size(), 3u);
    EXPECT_EQ(parameter(d1, "TAU")->value, "2e-06");
    EXPECT_EQ(parameter(d1, "TAU")->line, 6);  // the .model's line
    // Only braces are evaluated: a value without them reaches the device as it was typed, scale
    // letter included, while TAU={T} above became a number.
    EXPECT_EQ(parameter(d1, "RB")->value, "5m");
    EXPECT_EQ(parameter(d1, "TEMPAMB")->value, "V(amb)");
    const Element& d2 = n.elements[1];
    // Still three, not four: the device's own TAU replaces the model's entry instead of being
    // added beside it. Each parameter keeps the line it came from, so that a later error can point
    // there.
    ASSERT_EQ(d2.parameters.size(), 3u);
    EXPECT_EQ(parameter(d2, "TAU")->value, "3u");
    EXPECT_EQ(parameter(d2, "TAU")->line, 4);  // the device's own line
    EXPECT_EQ(parameter(d2, "RB")->value, "5m");
    const Element& d3 = n.elements[2];
    EXPECT_EQ(parameter(d3, "TAU")->value, "5u");
    EXPECT_EQ(parameter(d3, "M")->value, "1.2");
}

// The order of precedence: the device's own TEMPAMB first, then its .model's, and .temp only where
// neither gives one. So D1 gets 25 * 3 = 75, D2 keeps 30 and D3 keeps 90.
TEST(Conventions, TempSetsTheAmbientOfDevicesWithoutOne) {
    const Netlist n = parse_netlist(R"(t
.model DHOT D(TEMPAMB=90)
D1 a 0
D2 a 0 TEMPAMB=30
D3 a 0 DHOT
V1 a 0 1
.temp {25*3}
)",
                                    "test.cir");
    EXPECT_EQ(parameter(n.elements[0], "TEMPAMB")->value, "75");
    // The added parameter carries the line of .temp, so an error about it names that line and not
    // the device's.
    EXPECT_EQ(parameter(n.elements[0], "TEMPAMB")->line, 7);
    EXPECT_EQ(parameter(n.elements[1], "TEMPAMB")->value, "30");
    EXPECT_EQ(parameter(n.elements[2], "TEMPAMB")->value, "90");
    EXPECT_EQ(parameter(n.elements[3 - 1], "TEMPAMB")->line, 2);
    // Without .temp nothing is added.
    const Netlist plain = parse_netlist("t\nD1 a 0\nV1 a 0 1\n", "test.cir");
    EXPECT_TRUE(plain.elements[0].parameters.empty());
}

// Each X line is replaced by its subcircuit's elements, with instance names put in front. Element
// names come out in upper case and node names in lower case, so the same instance appears as "XA."
// and as "xa.".
TEST(Conventions, SubcircuitsFlattenWithHierarchicalNames) {
    const Netlist n = parse_netlist(R"(t
.subckt DIV top bottom R=1
R1 top m {R}
R2 m bottom {R}
C1 m 0 1n
.ends DIV
.subckt PAIR a b
X1 a mid DIV R=500
X2 mid b DIV
D1 a mid TEMPAMB=V(mid) TEMP0=V(inner) IS=VT
VT inner 0 1
RT inner gnd 1k
.ends
V1 in 0 10
XA in out DIV R={2*1k}
XB out 0 PAIR
)",
                                    "test.cir");
    std::map<std::string, std::vector<std::string>> nodes;
    // Keyed by full name, which is unique in a netlist, so the checks do not depend on the order
    // in which instances are expanded.
    for (const Element& e : n.elements) nodes[e.name] = e.nodes;
    using V = std::vector<std::string>;
    // A pin takes the node that the X line connects to it (top is "in"); a node that is no pin
    // gets the instance's name in front.
    EXPECT_EQ(nodes["XA.R1"], (V{"in", "xa.m"}));
    EXPECT_EQ(nodes["XA.R2"], (V{"xa.m", "out"}));
    EXPECT_EQ(nodes["XA.C1"], (V{"xa.m", "0"}));  // ground stays global
    // Two levels down, "top" is PAIR's pin a, which XB connects to "out". PAIR's own "mid" was
    // already named "xb.mid" when it was handed to X1 and X2, so both meet at one node.
    EXPECT_EQ(nodes["XB.X1.R1"], (V{"out", "xb.x1.m"}));
    EXPECT_EQ(nodes["XB.X1.R2"], (V{"xb.x1.m", "xb.mid"}));
    EXPECT_EQ(nodes["XB.X2.R2"], (V{"xb.x2.m", "0"}));
    EXPECT_EQ(nodes["XB.D1"], (V{"out", "xb.mid"}));
    // "gnd" is another name for ground and becomes "0", without a prefix.
    EXPECT_EQ(nodes["XB.RT"], (V{"xb.inner", "0"}));
    // V1, three elements in XA, three each in XB.X1 and XB.X2, and D1, VT and RT of PAIR: 1 + 3 +
    // 6 + 3 = 13. The X lines leave no element behind.
    EXPECT_EQ(n.elements.size(), 13u);
    // The value on the X line, 2 * 1k, overrides the default R=1. XB.X2 gives none and keeps the
    // default, so values are set per instance and do not leak from one to the next.
    EXPECT_EQ(n.find("XA.R1")->value, 2000.0);
    EXPECT_EQ(n.find("XB.X1.R1")->value, 500.0);
    EXPECT_EQ(n.find("XB.X2.R1")->value, 1.0);
    // An inner element is found only by its full path: R1 belongs to XB.X1 and not to XB.
    EXPECT_EQ(n.find("XB.R1"), nullptr);
    // The type is the letter of the element's own name, not the X that its full name starts with.
    EXPECT_EQ(n.find("XB.X1.R1")->type, 'R');
    EXPECT_EQ(n.find("XA.R1")->line, 3);  // the line inside the .subckt
    // What a device imports is named as seen from the top level.
    const Element& d = *n.find("XB.D1");
    // Node references inside parameter values are renamed like nodes, in lower case, and a
    // source's name like an element, in upper case. Without this, the device would look for "mid"
    // and "VT" at the top level.
    EXPECT_EQ(parameter(d, "TEMPAMB")->value, "V(xb.mid)");
    EXPECT_EQ(parameter(d, "TEMP0")->value, "V(xb.inner)");
    EXPECT_EQ(parameter(d, "IS")->value, "XB.VT");
}

// A linear divider through two instances: the node voltages inside them are
// recorded under their hierarchical names.
TEST(Conventions, ProbesReachIntoInstances) {
    // Both instances precede the .subckt they use, and the probes are written in mixed case on
    // purpose: v(x2.N1) is found as the column "V(x2.n1)".
    const Simulation run = simulate(R"(t
.param RTOP=1k
V1 in 0 10
X1 in out DIV R={RTOP}
X2 out 0 DIV R={2*RTOP}
.subckt DIV a b R=1
R1 a n1 {R}
R2 n1 b {R}
.ends
.op
.print op V(X1.n1) V(out) v(x2.N1) I(X1.R1)
)");
    const ResultTable& t = run.table("op");
    // X1 is 1k + 1k and X2 is 2k + 2k, 6k in series across 10 V, so 1.667 mA flows. The nodes then
    // stand at 8.333 V (X1.n1), 6.667 V (out) and 3.333 V (X2.n1).
    const double i = 10.0 / 6000.0;
    EXPECT_NEAR(t.rows[0][static_cast<std::size_t>(t.column("V(x1.n1)"))], 10.0 - 1000.0 * i, 1e-9);
    EXPECT_NEAR(t.rows[0][static_cast<std::size_t>(t.column("V(out)"))], 10.0 - 2000.0 * i, 1e-9);
    EXPECT_NEAR(t.rows[0][static_cast<std::size_t>(t.column("V(x2.n1)"))], 10.0 - 4000.0 * i, 1e-9);
    // Only the size of the current is checked here, not its direction.
    EXPECT_NEAR(std::fabs(t.rows[0][static_cast<std::size_t>(t.column("I(X1.R1)"))]), i, 1e-12);
}

// A device in an instance, with its parameters from a .model, is built and
// answers for its outputs under the hierarchical name.
TEST(Conventions, DeviceOutputsOfInstances) {
    // The .model stands at the top level and is used from inside the subcircuit: a body sees the
    // models around it. Models defined in a body are not seen outside, which the misuse cases
    // check.
    const Simulation run = simulate(R"(t
.model DR D(R=2k)
V1 in 0 1
X1 in 0 CELL
.subckt CELL a b
R1 a m 1k
D1 m b DR
.ends
.op
.print op V(X1.m) X1.D1:I
)",
                                    kFake);
    const ResultTable& t = run.table("op");
    const double vm = t.rows[0][static_cast<std::size_t>(t.column("V(x1.m)"))];
    const double id = t.rows[0][static_cast<std::size_t>(t.column("X1.D1:I"))];
    EXPECT_GT(vm, 0.0);
    EXPECT_LT(vm, 1.0);
    // Kirchhoff's law at node m: what flows through the 1k resistor must flow into the device.
    // This checks that the output belongs to this device without assuming the law by which the
    // plug-in conducts.
    EXPECT_NEAR(id, (1.0 - vm) / 1000.0, 1e-9);
}

// Misuse of each convention: the file and line, and what is wrong.
TEST(Conventions, MisuseGivesFileLineAndReason) {
    struct Case {
        std::string text;
        const char* where;
        const char* reason;
    };
    // Subcircuits of ten instances of the one below, eight levels deep.
    std::string fanout = "t\n.subckt L0 a\nR1 a 0 1\n.ends\n";
    // Level k holds ten of level k-1, so L8 stands for 10^8 copies of R1, a hundred times the
    // limit, from a netlist of about a hundred lines. The expansion must stop at its bound and not
    // run to the end.
    for (int k = 1; k <= 8; ++k) {
        fanout += fmt::format(".subckt L{} a\n", k);
        for (int j = 0; j < 10; ++j) fanout += fmt::format("X{} a L{}\n", j, k - 1);
        fanout += ".ends\n";
    }
    fanout += "XTOP 1 L8\nV1 1 0 1\n.op\n";
    // Lines count from the title, so the first line after "t" is 2. Unused definitions are checked
    // as well: a .param, a .model or a .subckt body with an error stops the parse though nothing
    // refers to it. Errors in an expanded body name the line inside the .subckt and the full
    // element name. The fan-out case gives the file only, as the line at which the limit is
    // reached is no part of the rule.
    const Case cases[] = {
        // .param and expressions
        {"t\nR1 1 0 {B}\n.op\n", "test.cir:2: ", "undefined parameter 'B'"},
        {"t\n.param A={B+1}\n.param B={2*A}\n", "test.cir:2: ", "parameter cycle: A -> B -> A"},
        {"t\n.param A={A}\n", "test.cir:2: ", "parameter cycle: A -> A"},
        {"t\n.param A=1\n.param Z={1/(A-1)}\n", "test.cir:3: ", "division by zero"},
        {"t\nV1 1 0 1\nR1 1 0 {2*}\n", "test.cir:3: ", "bad expression '2*': a value is missing"},
        {"t\nV1 1 0 1\nR1 1 0 {1k\n", "test.cir:3: ", "missing '}'"},
        {"t\nV1 1 0 1\nR1 1 0 1k}\n", "test.cir:3: ", "unbalanced '}'"},
        {"t\nV1 1 0 {1+{2}}\n", "test.cir:2: ", "'{' inside braces"},
        {"t\n.param 1A=2\n", "test.cir:2: ", ".param: bad name '1A'"},
        {"t\n.param A=1\n.param a=2\n", "test.cir:3: ", ".param A defined twice (first at test.cir:2)"},
        {"t\n.param\n", "test.cir:2: ", ".param needs NAME=value"},
        {"t\n.param A\n", "test.cir:2: ", ".param: expected NAME=value, found 'A'"},
        {"t\n.param A=\n", "test.cir:2: ", ".param: A has no value"},
        {"t\nV1 1 0 {sqrt(-1)}\n", "test.cir:2: ", "is not a finite number"},
        {"t\nD1 1 0 TAU={1/0}\n", "test.cir:2: ", "division by zero"},
        {"t\n.tran 1n {TSTOP}\n", "test.cir:2: ", "undefined parameter 'TSTOP'"},
        // .model
        {"t\nV1 1 0 1\nD1 1 0 DX TAU=1u\n", "test.cir:3: ", "D1: unknown model 'DX'"},
        {"t\n.model Q1 NPN(BF=100)\n", "test.cir:2: ", ".model Q1: type 'NPN' is not known (known: D, SW)"},
        {"t\n.model DM D(TAU=1u)\n.model dm D(TAU=2u)\n", "test.cir:3: ", ".model DM defined twice (first at test.cir:2)"},
        {"t\n.model DM\n", "test.cir:2: ", ".model needs: NAME TYPE(PARAM=value ...)"},
        {"t\n.model DM D(TAU=1u tau=2u)\n", "test.cir:2: ", ".model DM: parameter TAU given twice"},
        {"t\n.model DM D(TAU)\n", "test.cir:2: ", ".model DM: expected NAME=value, found 'TAU'"},
        {"t\n.model DM D(TAU=1u\n", "test.cir:2: ", "missing ')'"},
        {"t\n.model DM D(TAU={X})\n", "test.cir:2: ", "undefined parameter 'X'"},
        {"t\n.model DM D(TAU=1u) RB=1\n", "test.cir:2: ", ".model DM: unexpected text after ')'"},
        // .subckt and X
        {"t\nX1 1 0 FOO\n", "test.cir:2: ", "X1: unknown subcircuit 'FOO'"},
        {"t\n.subckt S a b\nR1 a b 1\n.ends\nX1 1 S\n", "test.cir:5: ", "X1: subcircuit S has 2 pins, X1 connects 1"},
        {"t\n.subckt S a b\nR1 a b 1\n.ends\nX1 1 2 3 S\n", "test.cir:5: ", "has 2 pins, X1 connects 3"},
        {"t\nX1\n", "test.cir:2: ", "X1: missing subcircuit name"},
        {"t\nX 1 0 S\n", "test.cir:2: ", "needs a name after its letter"},
        {"t\n.subckt S a\nR1 a 0 1\n", "test.cir:2: ", ".subckt S has no .ends"},
        {"t\nR1 1 0 1\n.ends\n", "test.cir:3: ", ".ends without .subckt"},
        {"t\n.subckt S a\nR1 a 0 1\n.ends T\n", "test.cir:4: ", ".ends T closes .subckt S"},
        {"t\n.subckt S a\n.subckt T b\n.ends\n.ends\n", "test.cir:3: ", ".subckt inside .subckt S (started at test.cir:2)"},
        {"t\n.subckt S a\nX1 a S\n.ends\nX1 1 S\n", "test.cir:3: ", "X1.X1: subcircuit S contains itself (S -> S)"},
        {"t\n.subckt S a\nX1 a T\n.ends\n.subckt T a\nX1 a S\n.ends\nX1 1 S\n", "test.cir:6: ", "contains itself (S -> T -> S)"},
        {"t\n.subckt S a R=1\nR1 a 0 {R}\n.ends\nX1 1 S W=2\n", "test.cir:5: ", "X1: subcircuit S has no parameter 'W'"},
        {"t\n.subckt S a R=1\nR1 a 0 {R}\n.ends\nX1 1 S R=2 R=3\n", "test.cir:5: ", "X1: parameter R given twice"},
        {"t\n.subckt S a R=1\nR1 a 0 {R}\n.ends\nX1 1 S R={Q}\n", "test.cir:5: ", "undefined parameter 'Q'"},
        {"t\n.subckt S a\nR1 a 0 {W}\n.ends\nX1 1 S\n", "test.cir:3: ", "undefined parameter 'W'"},
        {"t\n.subckt S a 0\n.ends\n", "test.cir:2: ", ".subckt S: ground '0' cannot be a pin"},
        {"t\n.subckt S a A\n.ends\n", "test.cir:2: ", ".subckt S: pin 'a' named twice"},
        {"t\n.subckt S a R=1 r=2\n.ends\n", "test.cir:2: ", ".subckt S: parameter R given twice"},
        {"t\n.subckt S a R=1\n.param R=2\n.ends\n", "test.cir:3: ", ".param R defined twice in .subckt S"},
        {"t\n.subckt S a\n.ends\n.subckt s b\n.ends\n", "test.cir:4: ", ".subckt S defined twice (first at test.cir:2)"},
        {"t\n.subckt S a\n.tran 1n 1u\n.ends\n", "test.cir:3: ", ".tran is not allowed inside .subckt S"},
        {"t\n.subckt S a\n.temp 30\n.ends\n", "test.cir:3: ", ".temp is not allowed inside .subckt S"},
        {"t\n.subckt S a\nQ1 a 0 1\n.ends\n", "test.cir:3: ", "unknown element 'Q1'"},
        {"t\n.subckt S a\nR1 a 0 0\n.ends\nV1 1 0 1\nX1 1 S\n", "test.cir:3: ", "X1.R1: resistance must not be zero"},
        {"t\n.subckt S a\nR1 a 0 1\nR1 a 0 2\n.ends\nX1 1 S\n", "test.cir:4: ", "element X1.R1 defined twice"},
        {"t\n.subckt S a\nD1 a 0 DM\n.ends\nX1 1 S\n", "test.cir:3: ", "X1.D1: unknown model 'DM'"},
        {"t\n.subckt S a\n.model DM D(TAU=1u)\n.ends\nD1 1 0 DM\n", "test.cir:5: ", "D1: unknown model 'DM'"},
        {fanout, "test.cir:", "expands to more than 1000000 elements and subcircuit instances"},
        // .temp
        {"t\n.temp 25\n.temp 30\n", "test.cir:3: ", ".temp given twice (first at test.cir:2)"},
        {"t\n.temp\n", "test.cir:2: ", ".temp takes one temperature"},
        {"t\n.temp 25 50\n", "test.cir:2: ", ".temp takes one temperature"},
        {"t\n.temp {T}\n", "test.cir:2: ", "undefined parameter 'T'"},
        {"t\n.temp hot\n", "test.cir:2: ", "undefined parameter 'HOT'"},
    };
    for (const Case& c : cases) {
        const std::string message = parse_error(c.text);
        // The first 80 characters identify a case; the fan-out netlist would bury the message.
        const std::string shown = c.text.substr(0, 80);
        EXPECT_NE(message.find(c.where), std::string::npos) << shown << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << shown << "\n -> " << message;
    }
}

// Device parameters from a .model or .temp are checked against the plug-in
// as device lines are, at the line that gave them.
TEST(Conventions, DeviceChecksPointAtTheModelAndTempLines) {
    // These errors need the plug-in, since only it knows which parameters exist and how it reads
    // numbers. So the netlists are run with error_of, where the cases above only needed
    // parse_error.
    struct Case {
        const char* text;
        const char* where;
        const char* reason;
    };
    // The line is that of the value at fault: 3 for a .model's, 4 for the C=1meg on the device's
    // line beside the same kind of model, and 4 for the TEMPAMB that .temp added. The device's
    // number rules differ from the netlist's, which accept "meg".
    const Case cases[] = {
        {"t\nV1 1 0 1\n.model DM D(R=1x)\nD1 1 0 DM\n.op\n", "test.cir:3: ", "D1: R=1x: bad number for the device"},
        {"t\nV1 1 0 1\n.model DM D(TAU=1u)\nD1 1 0 DM\n.op\n", "test.cir:3: ", "the device has no parameter 'TAU'"},
        {"t\nV1 1 0 1\n.model DM D(R=1k)\nD1 1 0 DM C=1meg\n.op\n", "test.cir:4: ", "does not know 'meg'"},
        {"t\nV1 1 0 1\nD1 1 0\n.temp 30\n.op\n", "test.cir:4: ", "the device has no parameter 'TEMPAMB'"},
        {"t\nV1 1 0 1\n.subckt S a\nD1 a 0 IS=VX\n.ends\nX1 1 S\n.op\n", "test.cir:4: ",
         "X1.D1: IS=X1.VX: neither a number nor V(node) nor the name of a source"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text, kFake);
        EXPECT_NE(message.find(c.where), std::string::npos) << c.text << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << "\n -> " << message;
    }
}

// .include: files written into a folder of the test's own.
class Include : public ::testing::Test {
protected:
    // Process id and test name keep tests that run at the same time apart. Removing the folder
    // first clears what a stopped run with the same id may have left.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("hostsim-include-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps line ends as given. The stream is a temporary, closed at the end of the
    // statement, so the file is complete before anything reads it. It creates no folders: a name
    // may only use "sub", which SetUp makes.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string main_file() const { return (dir_ / "main.cir").string(); }
    // The message of the error, or an empty string when the netlist reads without one, which then
    // fails every search for an expected text.
    std::string error_of_main() const {
        try {
            read_netlist_file(main_file());
        } catch (const SimError& e) {
            return e.what();
        }
        return "";
    }
    fs::path dir_;
};

// The path is taken from the file that holds the .include: "../models lib.inc" in sub/parts.inc is
// the file beside main.cir. The .end in parts.inc ends that file only, so "R3 junk" is never
// parsed while R9 in main.cir still is.
TEST_F(Include, ReadsFilesRelativeToTheIncludingFile) {
    write("main.cir", "t\nV1 in 0 1\n.include sub/parts.inc\nR9 in 0 9\n.op\n");
    write("sub/parts.inc", "* parts\n.inc \"../models lib.inc\"\nR1 in out 1k\nR2 out 0\n+ 2k\n.end\nR3 junk\n");
    write("models lib.inc", ".param RB=7m\n.model DM D(RB={RB})\n");
    const Netlist n = read_netlist_file(main_file());
    // V1, R1, R2 and R9: included elements stand where the .include line was.
    ASSERT_EQ(n.elements.size(), 4u);
    EXPECT_EQ(n.elements[1].name, "R1");
    EXPECT_EQ(n.elements[3].name, "R9");
    EXPECT_EQ(n.at(n.elements[0].line).text(), main_file() + ":2");
    EXPECT_EQ(n.at(n.elements[1].line).text(), (dir_ / "sub/parts.inc").string() + ":3");
    EXPECT_EQ(n.at(n.elements[2].line).text(), (dir_ / "sub/parts.inc").string() + ":4");
    EXPECT_EQ(n.at(n.elements[3].line).text(), main_file() + ":4");
    EXPECT_EQ(n.elements[2].value, 2000.0);
}

TEST_F(Include, MisuseGivesTheIncludedFilesOwnLine) {
    const std::string sub = (dir_ / "sub" / "a.inc").string();
    struct Case {
        std::map<std::string, std::string> files;  // besides main.cir
        std::string main;
        std::string where;
        std::string reason;
    };
    // A chain d0 -> d1 -> ... one step too long. main.cir itself counts as a level: it is file 1,
    // d0 the second and d14 the sixteenth, so the line in d14 that asks for d15 is the one
    // refused.
    std::map<std::string, std::string> deep;
    for (int k = 0; k < kMaxIncludeDepth; ++k) deep[fmt::format("d{}.inc", k)] = fmt::format(".include d{}.inc\n", k + 1);
    deep[fmt::format("d{}.inc", kMaxIncludeDepth)] = "R1 1 0 1\n";
    // An included file starts afresh: a "+" on its first line does not continue the includer's
    // last line, and a .subckt opened in it must be closed in it. Duplicate names, however, are
    // checked across files.
    const Case cases[] = {
        {{{"sub/a.inc", "R1 1 0 1\nR2 1 0 1k5\n"}}, "t\n.include sub/a.inc\n", sub + ":2: ", "bad number '1k5'"},
        {{{"sub/a.inc", "+ 1k\n"}}, "t\n.include sub/a.inc\n", sub + ":1: ", "continuation line '+' without"},
        {{{"sub/a.inc", "\n\n.param A={B}\n"}}, "t\n.include sub/a.inc\n", sub + ":3: ", "undefined parameter 'B'"},
        {{{"sub/a.inc", ".subckt S a\nR1 a 0 1\n"}}, "t\n.include sub/a.inc\n", sub + ":1: ", ".subckt S has no .ends"},
        {{{"sub/a.inc", "R1 1 0 1\n"}}, "t\nV1 1 0 1\n.include sub/a.inc\nR1 1 0 1\n", "main.cir:4: ", "element R1 defined twice"},
        {{{"sub/a.inc", ".include ../main.cir\n"}}, "t\n.include sub/a.inc\n", sub + ":1: ", ".include cycle: "},
        {{{"sub/a.inc", ".include a.inc\n"}}, "t\n.include sub/a.inc\n", sub + ":1: ", "a.inc -> "},
        {{}, "t\n.include main.cir\n", "main.cir:2: ", ".include cycle"},
        {{}, "t\n.include nothere.inc\n", "main.cir:2: ", "cannot read '" + (dir_ / "nothere.inc").string() + "': there is no such regular file"},
        {{}, "t\n.include sub\n", "main.cir:2: ", "there is no such regular file"},
        {{}, "t\n.include\n", "main.cir:2: ", ".include needs a file name"},
        {{}, "t\n.include \"\"\n", "main.cir:2: ", ".include needs a file name"},
        {{}, "t\n.include \"a.inc\n", "main.cir:2: ", "the file name has no closing quote"},
        {{}, "t\n.include \"a.inc\" b\n", "main.cir:2: ", "unexpected ' b' after the file name"},
        {{}, "t\n.include my parts.inc\n", "main.cir:2: ", ".include takes one file name (quote a name with blanks)"},
        {{}, std::string("t\n.include a\x01.inc\n"), "main.cir:2: ", ".include: bad file name"},
        {deep, "t\n.include d0.inc\n", "d14.inc:1: ", "files nest deeper than 16"},
    };
    for (const Case& c : cases) {
        // SetUp runs once for the test and not for each case, so the folder is emptied here; a
        // file left by an earlier case could otherwise satisfy an include that must fail.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        for (const auto& [name, text] : c.files) write(name, text);
        write("main.cir", c.main);
        const std::string message = error_of_main();
        const std::string first = c.files.empty() ? "" : c.files.begin()->second;
        EXPECT_NE(message.find(c.where), std::string::npos) << c.main << first << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.main << first << "\n -> " << message;
    }
}

TEST_F(Include, BoundsTheBytesReadInAll) {
    const std::string half(kMaxIncludedBytes / 2 + 1, '*');
    write("a.inc", half);
    write("b.inc", half);
    write("main.cir", "t\n.include a.inc\n.include b.inc\n");
    const std::string message = error_of_main();
    EXPECT_NE(message.find("main.cir:3: .include '"), std::string::npos) << message.substr(0, 300);
    EXPECT_NE(message.find("the included files exceed 16777216 bytes together"), std::string::npos) << message.substr(0, 300);
    // The same file twice, one after the other, is no cycle.
    write("a.inc", ".param A=1\n");
    // The duplicate parameter is the proof that the file was read twice: the second reading is not
    // skipped, and its error is about A and not about a cycle.
    write("main.cir", "t\n.include a.inc\nV1 1 0 {A}\n.include a.inc\n");
    EXPECT_NE(error_of_main().find("a.inc:1: .param A defined twice (first at "), std::string::npos) << error_of_main();
}

TEST_F(Include, DeviceChecksPointIntoTheIncludedFile) {
    // The fault shows only when the plug-in checks R=1x, after parsing; the place in the included
    // file must have been kept until then. The path is given in full because the netlist is passed
    // as text and has no file of its own in this folder.
    write("sub/dev.inc", "* a model\n.model DM D(R=1x)\n");
    const std::string message =
        error_of("t\nV1 1 0 1\n.include " + (dir_ / "sub/dev.inc").string() + "\nD1 1 0 DM\n.op\n", kFake);
    EXPECT_NE(message.find((dir_ / "sub/dev.inc").string() + ":2: D1: R=1x"), std::string::npos) << message;
}

// A library of two sections, each with its own switch model and load; the
// second reads a section of another library beside it.
constexpr const char* kLibrary = "* corners\n.lib fast\n.model SWF SW(RON=1)\n.param RL=10\n.endl fast\n"
                                 ".LIB Slow\n.model SWS SW(RON=5)\n.param RL=20\n.lib more.lib extra\n.endl\n"
                                 "R9 junk\n";

// Section names ignore case: "slow" finds ".LIB Slow". Only that section is read, so the other
// RL=10 does not clash with RL=20, and the junk lines outside it, in both libraries, raise no
// error. The inner .lib is looked for beside corners.lib, in sub.
TEST_F(Include, LibReadsTheSectionItNames) {
    write("sub/corners.lib", kLibrary);
    write("sub/more.lib", ".lib extra\nR8 in 0 8\n.endl\n.lib other\nR7 junk\n.endl\n");
    write("main.cir", "t\nV1 in 0 1\n.lib sub/corners.lib slow\nRL in c {RL}\nS1 c 0 in 0 SWS\n.op\n");
    const Netlist n = read_netlist_file(main_file());
    // V1, R8 from the section inside the section, RL and S1.
    ASSERT_EQ(n.elements.size(), 4u);
    EXPECT_EQ(n.elements[1].name, "R8");
    EXPECT_EQ(n.at(n.elements[1].line).text(), (dir_ / "sub/more.lib").string() + ":2");
    EXPECT_EQ(n.elements[2].value, 20.0);
    EXPECT_EQ(n.elements[3].switch_parameters.ron, 5.0);
}

// The first case shows that a section's models stay out when another section is named. The fourth
// shows that ".lib NAME" opens a section only inside a library; in the netlist it lacks its second
// word. The last is a cycle although main.cir has no section "fast", so the cycle is found before
// the section is sought.
TEST_F(Include, LibMisuseGivesItsLine) {
    write("sub/corners.lib", kLibrary);
    const std::string lib = (dir_ / "sub/corners.lib").string();
    const struct {
        const char* main;
        std::string where, reason;
    } cases[] = {
        {"t\nV1 in 0 1\n.lib sub/corners.lib fast\nS1 in 0 in 0 SWS\n.op\n", "main.cir:4: ", "S1: unknown model 'SWS'"},
        {"t\n.lib sub/corners.lib typical\n", "main.cir:2: ", ".lib '" + lib + "' has no section 'typical'"},
        {"t\n.lib sub/corners.lib\n", "main.cir:2: ", ".lib needs: FILE SECTION"},
        {"t\n.lib fast\nR1 1 0 1\n.endl\n", "main.cir:2: ", ".lib needs: FILE SECTION"},
        {"t\n.lib nothere.lib fast\n", "main.cir:2: ", ".lib: cannot read '" + (dir_ / "nothere.lib").string()},
        {"t\n.lib main.cir fast\n", "main.cir:2: ", ".lib cycle"},
    };
    for (const auto& c : cases) {
        // Only main.cir is rewritten; the library written above serves each case.
        write("main.cir", c.main);
        const std::string message = error_of_main();
        EXPECT_NE(message.find(c.where), std::string::npos) << c.main << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.main << "\n -> " << message;
    }
}

#ifdef HOSTSIM_REAL_PLUGIN
// The example: four diodes of one .model in a bridge subcircuit, into a
// smoothing capacitor.  The output sits near the mains' peak less two diode
// drops, each pair of diodes conducts in its own half-wave, and .temp sets
// the junctions' start.
TEST(Conventions, BridgeRectifierExample) {
    std::ifstream in(std::string(HOSTSIM_EXAMPLES_DIR) + "/bridge_rectifier.cir");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An example that cannot be opened gives an empty text; stopping here names that cause instead
    // of a parse error.
    ASSERT_FALSE(text.empty());
    const Simulation run = simulate(text, HOSTSIM_REAL_PLUGIN);
    const ResultTable& t = run.table("tran");
    // A column that is missing gives a negative index; the check names it.
    auto col = [&](const char* name) {
        const int c = t.column(name);
        EXPECT_GE(c, 0) << name;
        return static_cast<std::size_t>(c);
    };
    const std::size_t time = 0, line = col("V(line,n)"), out = col("V(out)"), d1 = col("X1.D1:I"), d2 = col("X1.D2:I"),
                      tj = col("X1.D1:TEMP_JNCT");
    EXPECT_EQ(t.rows.front()[tj], 40.0);
    // The extremes start where the first row counted replaces them. The currents start at 0, so
    // only current in one direction is recorded: reverse current never shows in these maxima.
    double out_min = 1e9, out_max = -1e9, line_max = 0.0, d1_in_negative = 0.0, d2_in_positive = 0.0, d1_max = 0.0;
    for (const auto& r : t.rows) {
        if (r[time] < 0.08) continue;  // the last period
        out_min = std::min(out_min, r[out]);
        out_max = std::max(out_max, r[out]);
        line_max = std::max(line_max, r[line]);
        d1_max = std::max(d1_max, r[d1]);
        // The limits of 100 V keep the samples around the zero crossings out, where conduction
        // passes from one pair of diodes to the other.
        if (r[line] < -100.0) d1_in_negative = std::max(d1_in_negative, r[d1]);
        if (r[line] > 100.0) d2_in_positive = std::max(d2_in_positive, r[d2]);
    }
    // The peak of 230 V rms is 325.3 V. This also shows that the time steps sample the crest
    // closely enough for the comparisons that follow.
    EXPECT_NEAR(line_max, 230.0 * std::sqrt(2.0), 1.0);
    EXPECT_LT(out_max, line_max - 1.0);    // two diode drops and RS below the peak
    EXPECT_GT(out_max, line_max - 15.0);
    EXPECT_GT(out_min, 0.9 * out_max);     // smoothed: ripple under 10 %
    EXPECT_GT(d1_max, 1.0);                // D1 conducts in the positive half-wave ...
    EXPECT_LT(d1_in_negative, 1e-3);       // ... and blocks in the negative one
    EXPECT_LT(d2_in_positive, 1e-3);
}
#endif

}  // namespace
}  // namespace hostsim::test
