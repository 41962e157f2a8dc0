// The netlist reader: numbers, syntax, and the errors users get for bad input.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/error.h"
#include "engine/netlist.h"
#include "engine/numbers.h"
#include "helpers.h"
#include "support/decimal_comma_locale.h"

namespace hostsim::test {
namespace {

// A number is digits, an optional exponent, an optional scale and then letters that count as a
// unit and change nothing. Case does not matter, so 1M is milli and only MEG gives 1e6. The longer
// scales must win over the single m, or 1MEG would read as 1e-3 and 1mil as 1e-3 instead of
// 25.4e-6. Exponent and scale multiply: 1.5e-3k is 1.5e-3 * 1e3 = 1.5.
TEST(Numbers, SpiceNotation) {
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"10uF", 10e-6}, {"1kOhm", 1e3}, {"1MEG", 1e6}, {"2.2meg", 2.2e6}, {"1M", 1e-3}, {"3m", 3e-3},
        {"-4.7n", -4.7e-9}, {"1e3", 1e3}, {"1.5e-3k", 1.5}, {".5p", 0.5e-12}, {"2G", 2e9}, {"1t", 1e12},
        {"15u", 15e-6}, {"7f", 7e-15}, {"1mil", 25.4e-6}, {"5V", 5.0}, {"+3", 3.0},
    };
    for (const Case& c : cases) {
        const auto v = parse_spice_number(c.text);
        // Ends the test on an empty result, since the next line dereferences it.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
    // Nothing is read in part: digits after a scale (1k5), a second point, a lone sign or an
    // exponent without digits before it refuse the whole text.
    for (const char* bad : {"", "abc", "1.2.3", "1k5", "--1", "e5", "1-", "."}) {
        EXPECT_FALSE(parse_spice_number(bad).has_value()) << bad;
    }
}

// The device's notation is narrower than the netlist's: a scale may follow the digits but no unit
// after it, so 10uF is 10e-6 above and Malformed here. MEG gets a kind of its own, text that
// starts like a name is NotANumber rather than Malformed, and the range ends inside that of a
// double, as 1e308 is still finite yet OutOfRange.
TEST(Numbers, DeviceNotation) {
    struct Case {
        const char* text;
        DeviceNumber kind;
    };
    const Case cases[] = {
        {"10n", DeviceNumber::Number},       {"1e-14", DeviceNumber::Number},   {"23.0", DeviceNumber::Number},
        {"1M", DeviceNumber::Number},        {"-5m", DeviceNumber::Number},     {"1meg", DeviceNumber::Meg},
        {"2MEG", DeviceNumber::Meg},         {"10uF", DeviceNumber::Malformed}, {"1mm", DeviceNumber::Malformed},
        {"1x", DeviceNumber::Malformed},     {"1e308", DeviceNumber::OutOfRange}, {"1e-308", DeviceNumber::OutOfRange},
        {"V(amb)", DeviceNumber::NotANumber}, {"VAMB", DeviceNumber::NotANumber}, {"0x10", DeviceNumber::Malformed},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_device_number(c.text), c.kind) << c.text;
    double v = 0.0;
    ASSERT_EQ(classify_device_number("1M", &v), DeviceNumber::Number);
    EXPECT_DOUBLE_EQ(v, 1e-3);  // M is milli for the device too
}

// The first line is the title even though it holds what looks like R9, and R2 stands after .end,
// so four elements remain. Element names come out in upper case, node names in lower case, and GND
// becomes node 0.
TEST(Netlist, ReadsSpiceConventions) {
    const Netlist n = parse_netlist(R"(Title line is not an element R9 1 2 3
* a comment
r1 IN out 1kOhm ; an inline comment
C1 out GND
+ 10uF
vin in 0 dc 1 ac 2 45
I1 0 out PULSE(0 1m 1n 2n
+ 3n 4n 5n)
.TRAN 1n 1u
.print tran v(OUT) i(VIN) d1:temp_jnct @D2[I]
.end
R2 after the end
)",
                                    "t.cir");
    EXPECT_EQ(n.title, "Title line is not an element R9 1 2 3");
    ASSERT_EQ(n.elements.size(), 4u);
    EXPECT_EQ(n.elements[0].name, "R1");
    EXPECT_EQ(n.elements[0].nodes, (std::vector<std::string>{"in", "out"}));
    EXPECT_DOUBLE_EQ(n.elements[0].value, 1e3);
    EXPECT_EQ(n.elements[1].nodes[1], "0");
    EXPECT_DOUBLE_EQ(n.elements[1].value, 10e-6);
    EXPECT_EQ(n.elements[1].line, 4);
    EXPECT_DOUBLE_EQ(n.elements[2].source.dc, 1.0);
    EXPECT_DOUBLE_EQ(n.elements[2].source.ac_magnitude, 2.0);
    EXPECT_DOUBLE_EQ(n.elements[2].source.ac_phase_deg, 45.0);
    EXPECT_EQ(n.elements[3].source.kind, Waveform::Kind::Pulse);
    // The argument list runs on over the continuation line: four values before it and three after.
    EXPECT_EQ(n.elements[3].source.args.size(), 7u);
    ASSERT_EQ(n.prints.size(), 1u);
    const auto& p = n.prints[0].probes;
    ASSERT_EQ(p.size(), 4u);
    // Labels follow the same case rules as names, and @D2[I] becomes the colon form D2:I. Parsing
    // alone does not look for the devices, as neither D1 nor D2 is in this netlist.
    EXPECT_EQ(p[0].label, "V(out)");
    EXPECT_EQ(p[1].label, "I(VIN)");
    EXPECT_EQ(p[2].label, "D1:TEMP_JNCT");
    EXPECT_EQ(p[3].label, "D2:I");
}

// ngspice's form without parentheses reads as the form with them.
TEST(Netlist, SourceFunctionsReadWithoutParentheses) {
    // Without a closing parenthesis the arguments must stop at the next keyword, so AC 1 after SIN
    // 0.5 2 1k may not be taken as further arguments.
    const struct {
        const char* bare;
        const char* parenthesised;
    } cases[] = {
        {"PULSE 0 1 0 1u 1u 5u 10u", "PULSE(0 1 0 1u 1u 5u 10u)"},
        {"SIN 0.5 2 1k AC 1", "SIN(0.5 2 1k) AC 1"},
        {"DC 2 PWL 0 0 1u 1", "DC 2 PWL(0 0 1u 1)"},
    };
    for (const auto& c : cases) {
        // Returns a copy of the source, because the netlist it comes from is a temporary that ends
        // with the statement.
        const auto source = [](const std::string& text) {
            return parse_netlist("t\nV1 a 0 " + text + "\nR1 a 0 1\n.tran 1u 10u\n", "t.cir").elements[0].source;
        };
        const Waveform bare = source(c.bare), parenthesised = source(c.parenthesised);
        EXPECT_EQ(bare.kind, parenthesised.kind) << c.bare;
        EXPECT_EQ(bare.args, parenthesised.args) << c.bare;
        EXPECT_EQ(bare.dc, parenthesised.dc) << c.bare;
        EXPECT_EQ(bare.has_ac, parenthesised.has_ac) << c.bare;
    }
}

TEST(Netlist, TheCurrentOfADeviceIsItsOutput) {
    // Run with the fake plug-in, so that a missing plug-in cannot be the error found.
    const ErrorCase cases[] = {
        {"t\nV1 a 0 1\nD1 a 0\n.print dc I(D1)\n.op\n", "test.cir:4", "I(D1): a device's current is D1:I"},
    };
    expect_errors(cases, HOSTSIM_FAKE_DEVICE);
}

// Names are put in upper case, but values stay as written and unconverted, since a value may be an
// expression such as V(Amb) instead of a number. Blanks around the equals sign do not split a
// parameter.
TEST(Netlist, DeviceParametersKeepTheirText) {
    const Netlist n = parse_netlist("t\nD1 a k tau = 100n RB=1m  temp0=V(Amb)\n", "t.cir");
    ASSERT_EQ(n.elements[0].parameters.size(), 3u);
    EXPECT_EQ(n.elements[0].parameters[0].name, "TAU");
    EXPECT_EQ(n.elements[0].parameters[0].value, "100n");
    EXPECT_EQ(n.elements[0].parameters[2].name, "TEMP0");
    EXPECT_EQ(n.elements[0].parameters[2].value, "V(Amb)");
}

// The title and output lines are read as written; every other directive,
// an unknown one too, has its "{...}" replaced first.
TEST(Netlist, OnlyTitleAndOutputLinesKeepTheirBraces) {
    EXPECT_EQ(parse_netlist("t\n.title {not a parameter}\n", "t.cir").title, "{not a parameter}");
    // The braces in the message show that the output reader saw them; a replacement would have
    // failed on the expression instead.
    const std::string print = error_of("t\nR1 1 0 1k\n.op\n.print op {V(1)}\n");
    EXPECT_NE(print.find("test.cir:4: cannot read output '{V(1)}'"), std::string::npos) << print;
    // The directive .four is itself unsupported, yet the undefined F is reported, so the
    // replacement comes before the directive is looked up.
    const std::string unknown = error_of("t\n.four {F}\n");
    EXPECT_NE(unknown.find("test.cir:2: undefined parameter 'F'"), std::string::npos) << unknown;
}

// Each bad netlist names the file and line of the fault and what is wrong.
TEST(Netlist, BadInputGivesFileLineAndReason) {
    struct Case {
        const char* text;
        const char* where;
        const char* reason;
    };
    // The line is that of the fault, not of the netlist's end. In R2 1 2k the 2k is taken as the
    // second node, which leaves the value missing. Nodes 3 and 4 hang on C1 alone, which carries
    // no direct current, so node 3 is floating at C1's line. Two voltage sources across one node
    // pair show only when the matrix is solved, and that case pins the file but no line.
    const Case cases[] = {
        {"t\nR1 1 0 1k\nQ1 1 0 2 npn\n.op\n", "test.cir:3", "unknown element"},
        {"t\nR1 1 0 1k\nR2 1 2k\n.op\n", "test.cir:3", "missing value"},
        {"t\nR1 1\n.op\n", "test.cir:2", "missing node"},
        {"t\nV1 1 0 1\nR1 1 0 1x2\n.op\n", "test.cir:3", "bad number '1x2'"},
        {"t\nV1 1 0 PULSE(0 1\n.op\n", "test.cir:2", "missing ')'"},
        {"t\nV1 1 0 1\nR1 1 0 1k\nR1 1 0 2k\n.op\n", "test.cir:4", "defined twice"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.tran 1n\n", "test.cir:4", ".tran needs"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.dc R1 0 1 0.1\n", "test.cir:4", "not an independent source"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.op\n.print op V(9)\n", "test.cir:5", "no node '9'"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.op\n.print op I(R9)\n", "test.cir:5", "none of these"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.four 1k V(1)\n", "test.cir:4", "unsupported control line"},
        {"t\nV1 1 0 1\nR1 1 2 1k\nC1 2 3 1n\nR2 3 4 1k\n.op\n", "test.cir:4", "node '3' is floating"},
        {"t\nV1 1 0 1\nV2 1 0 2\n.op\n", "test.cir:", "singular matrix"},
        {"t\nI1 0 1 1m\nC1 1 0 1n\n.tran 1n 1u\n", "test.cir:2", "floating"},
        {"t\nV1 1 0 1\nD1 1 0\n.op\n", "test.cir:3", "no device plug-in"},
        {"t\n* nothing to continue\n+ 1k\nR1 1 0 1k\n.op\n", "test.cir:3:", "continuation line '+' without"},
        {"t\nQ1 1 0 1\n", "test.cir:2", "unknown element 'Q1' (known: R, C, L, V, I, D, E, G, F, H, K, S, X)"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text);
        EXPECT_NE(message.find(c.where), std::string::npos) << c.text << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << "\n -> " << message;
    }
}

// Errors a user can act on: the line of the analysis that does not
// converge, a short excerpt of a huge token, and bytes that cannot be in a
// name refused where they stand.
TEST(Netlist, ErrorsNameTheLineAndQuoteShortly) {
    using namespace std::string_literals;  // "..."s keeps the NUL bytes
    // 16 << 20 is 16777216, the byte count that the shortened excerpt quotes below.
    const std::string huge(16u << 20, 'x');
    struct Case {
        // A std::string and not a C string, which would end at the first NUL byte.
        std::string text;
        const char* where;
        const char* reason;
    };
    const Case cases[] = {
        {"t\nV1 1 0 1\nR1 1 0 1k\n.options itl1=1\n.op\n", "test.cir:5: ", "DC operating point: no convergence"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.options itl1=1\n.tran 1n 1u\n", "test.cir:5: ", "for .tran: no convergence"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.options itl1=1\n.ac dec 1 1 10\n", "test.cir:5: ", "for .ac: no convergence"},
        {"t\nV1 1 0 1\nR1 1 0 1k\n.options itl1=1\n.dc V1 0 1 1\n", "test.cir:5: ", "sweep at V1 = 1: no convergence"},
        {"t\nV1 1 0 1\nR1 1 0 " + huge + "\n.op\n", "test.cir:3: ", "bad number 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx... (16777216 bytes)'"},
        {"t\nV1 1 0 1\nR" + huge + " 1 0 1\n.op\n", "test.cir:3: ", "is longer than 128 bytes"},
        {"t\nV1 1 0 1\n" + std::string(16u << 20, 'q') + "\n.op\n", "test.cir:3: ", "unknown element 'qqqq"},
        {"t\nV1 a\0b 0 1\nR1 a 0 1k\n.op\n"s, "test.cir:2: ", "bad node name 'a\\x00b'"},
        {"t\nV1 a 0 1\nR1\0 a 0 1k\n.op\n"s, "test.cir:3: ", "bad element name 'R1\\x00'"},
        {"t\nV1 a 0 1\nR1 a\x01 0 1k\n.op\n", "test.cir:3: ", "bad node name 'a\\x01'"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text);
        // Cuts the netlist for the failure output, which would otherwise print 16 MiB.
        const std::string shown = c.text.substr(0, 60);
        EXPECT_NE(message.find(c.where), std::string::npos) << shown << "\n -> " << message.substr(0, 300);
        EXPECT_NE(message.find(c.reason), std::string::npos) << shown << "\n -> " << message.substr(0, 300);
        // Bounds the whole message, so no path may quote a huge token in full.
        EXPECT_LT(message.size(), 300u) << shown;
    }
}

// A program that embeds the engine may set a locale with a decimal comma:
// the netlist still reads and messages still write by the "C" conventions.
TEST(Netlist, ReadsTheSameUnderADecimalCommaLocale) {
    ::test::DecimalCommaLocale comma;
    // Without such a locale the checks below would pass without testing anything.
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale on this machine";
    const Netlist n = parse_netlist("t\nV1 1 0 0.5n\nC1 1 0 2.5e-3u\n.tran 0.1u 1.5u\n", "test.cir");
    // Compared exactly, where the tests above allow a few units in the last place: 2.5e-3u must be
    // the very double 2.5e-9. A conversion that followed the locale would stop at the point and
    // read 0.5n as 0.
    EXPECT_EQ(n.elements[0].source.dc, 0.5e-9);
    EXPECT_EQ(n.elements[1].value, 2.5e-9);
    EXPECT_EQ(n.analyses[0].tstop, 1.5e-6);
    EXPECT_EQ(format_number(0.25), "0.25");
    EXPECT_EQ(format_number(1.5e-300), "1.5e-300");
    // The comma does not become a decimal mark either: the text is refused, not read as 0.5 or cut
    // to 0.
    EXPECT_FALSE(parse_spice_number("0,5").has_value());
}

}  // namespace
}  // namespace hostsim::test
