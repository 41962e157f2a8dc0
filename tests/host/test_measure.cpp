// .meas: every form against closed forms of a sine and against the rows of
// the same run, failed measurements and the lines the reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "helpers.h"

namespace hostsim::test {
namespace {

constexpr double kPi = std::numbers::pi;

// A 1 kHz sine of amplitude 2 V around 0.5 V, over three periods.
constexpr const char* kSine = R"(sine
V1 a 0 SIN(0.5 2 1k)
R1 a 0 1k
.tran 1u 3m
.meas tran vmax MAX V(a)
.meas tran vmin MIN V(a) FROM=0.5m TO=1.5m
.meas tran vpp PP V(a)
.meas tran vrms RMS V(a) FROM=1m TO=3m
.meas tran vavg AVG V(a) FROM=0.1m TO=0.6m
.meas tran area INTEG V(a) FROM=0 TO=0.5m
.meas tran rise2 WHEN V(a)=1.5 RISE=2
.meas tran fall_last WHEN V(a)=1.5 FALL=LAST
.meas tran cross3 WHEN V(a)=0.5 CROSS=3 TD=0.1m
.meas tran first_cross WHEN V(a)=0.5
.meas tran quarter FIND V(a) AT=0.25m
.meas tran at_fall FIND I(V1) WHEN V(a)=1.5 FALL=1
.meas tran delay TRIG V(a) VAL=1.5 RISE=1 TARG V(a) VAL=1.5 FALL=1
.meas tran from_t TRIG AT=1m TARG V(a) VAL=-0.5 FALL=1 TD=1m
.meas tran twice PARAM='vpp / 2 - vmax'
)";

TEST(Measure, FormsOfASineMeetTheirClosedForms) {
    const Simulation run = simulate(kSine);
    const double w = 2e3 * kPi;
    // The time after a period's start at which the sine rises through 1.5 V.
    const double t_up = std::asin(0.5) / w;
    const struct {
        const char* name;
        double expected;
    } cases[] = {
        {"vmax", 2.5},
        {"vmin", -1.5},
        {"vpp", 4.0},
        {"vrms", std::sqrt(0.25 + 2.0)},
        {"vavg", 0.5 + 2.0 * (std::cos(w * 0.1e-3) - std::cos(w * 0.6e-3)) / (w * 0.5e-3)},
        {"area", 0.5 * 0.5e-3 + 2.0 * 2.0 / w},
        {"rise2", 1e-3 + t_up},
        {"fall_last", 2e-3 + 0.5e-3 - t_up},
        {"cross3", 1.5e-3},
        // Starting on the level is no crossing: the first falls through it.
        {"first_cross", 0.5e-3},
        {"quarter", 2.5},
        {"at_fall", -1.5e-3},
        {"delay", 0.5e-3 - 2.0 * t_up},
        {"from_t", 0.5e-3 + t_up},
        {"twice", -0.5},
    };
    for (const auto& c : cases) {
        const MeasureResult& m = run.measurement(c.name);
        ASSERT_TRUE(m.value) << c.name << ": " << m.failure;
        EXPECT_NEAR(*m.value, c.expected, 1e-5 * std::max(1.0, std::fabs(c.expected))) << c.name;
    }
}

// The same quantities from the rows of the run (what its CSV holds),
// computed here by walking the rows.  tstart leaves the first rows out, so a
// measurement that read points the CSV does not hold would differ.
TEST(Measure, ValuesComeFromTheRowsOfTheRun) {
    const Simulation run = simulate(R"(rc charge
V1 in 0 PULSE(0 5 0 1u 1u 4u 10u)
R1 in out 1k
C1 out 0 10n
.tran 0.5u 1m 0.9m
.print tran V(out)
.meas tran top MAX V(out)
.meas tran bottom MIN V(out)
.meas tran mean AVG V(out)
.meas tran charge INTEG V(out)
.meas tran up WHEN V(out)=2.5 RISE=2
.meas tran later FIND V(out) AT=0.95m
.meas tran at_start FIND V(out) AT=0.9m
)");
    const ResultTable& t = run.table("tran");
    ASSERT_GT(t.rows.size(), 100u);
    ASSERT_GE(t.rows.front()[0], 0.9e-3);
    double top = -1e300, bottom = 1e300, integral = 0.0, up = 0.0;
    int rises = 0;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double v = t.rows[k][1];
        top = std::max(top, v);
        bottom = std::min(bottom, v);
        if (k == 0) continue;
        const double t0 = t.rows[k - 1][0], t1 = t.rows[k][0], v0 = t.rows[k - 1][1];
        integral += 0.5 * (v0 + v) * (t1 - t0);
        if (v0 < 2.5 && v >= 2.5 && ++rises == 2) up = t0 + (2.5 - v0) / (v - v0) * (t1 - t0);
    }
    const double span = t.rows.back()[0] - t.rows.front()[0];
    EXPECT_DOUBLE_EQ(*run.measurement("top").value, top);
    EXPECT_DOUBLE_EQ(*run.measurement("bottom").value, bottom);
    EXPECT_NEAR(*run.measurement("charge").value, integral, 1e-12 * std::fabs(integral));
    EXPECT_NEAR(*run.measurement("mean").value, integral / span, 1e-12);
    EXPECT_NEAR(*run.measurement("up").value, up, 1e-15);
    // tstart is a corner of the pulse, 90 periods in: the first row stands an
    // ulp past it.
    ASSERT_TRUE(run.measurement("at_start").value) << run.measurement("at_start").failure;
    EXPECT_DOUBLE_EQ(*run.measurement("at_start").value, t.rows.front()[1]);
    EXPECT_NEAR(*run.measurement("later").value, sample(t, "V(out)", 0.95e-3), 1e-12);
}

// DC sweeps measure against the swept value, AC analyses the magnitude.
TEST(Measure, SweepsAndFrequenciesAreAbscissas) {
    const Simulation run = simulate(R"(divider and rc
V1 in 0 DC 0 AC 1
R1 in out 1k
R2 out 0 3k
C1 out 0 1u
.dc V1 -2 2 0.5
.ac dec 50 1 1meg
.meas dc vin_at_1v WHEN V(out)=1
.meas dc slope PARAM='1 / vin_at_1v'
.meas ac corner WHEN V(out)=0.53033008588991 FALL=1
.meas ac low FIND V(out) AT=1
)");
    EXPECT_NEAR(*run.measurement("vin_at_1v").value, 4.0 / 3.0, 1e-12);
    EXPECT_NEAR(*run.measurement("slope").value, 0.75, 1e-12);
    // 0.75/sqrt(2) of the DC ratio at the corner 1/(2 pi (R1||R2) C1).
    EXPECT_NEAR(*run.measurement("corner").value, 1.0 / (2 * kPi * 750e-6), 1.0);
    EXPECT_NEAR(*run.measurement("low").value, 0.75, 1e-4);
}

TEST(Measure, ConditionsNeverMetFailWithTheirLine) {
    const Simulation run = simulate(R"(failures
V1 a 0 SIN(0 1 1k)
R1 a 0 1k
.tran 1u 2m
.meas tran high WHEN V(a)=2
.meas tran third TRIG V(a) VAL=0.5 RISE=3 TARG V(a) VAL=0 FALL=1
.meas tran uses PARAM='high * 2'
.meas tran late FIND V(a) AT=5m
.meas tran window AVG V(a) FROM=3m TO=4m
.meas ac gain MAX V(a)
.meas tran fine MAX V(a)
)");
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"high", "test.cir:5: .meas high failed: V(a)=2 (CROSS=1) is never met"},
        {"third", "test.cir:6: .meas third failed: V(a)=0.5 (RISE=3) is met only 2 times"},
        {"uses", "test.cir:7: .meas uses failed: it reads high, which failed"},
        {"late", "test.cir:8: .meas late failed: 0.005 lies outside the analysis' range 0 to 0.002"},
        {"window", "test.cir:9: .meas window failed: no point lies between FROM and TO"},
        {"gain", "test.cir:10: .meas gain failed: the netlist runs no .ac analysis"},
    };
    for (const auto& c : cases) {
        const MeasureResult& m = run.measurement(c.name);
        EXPECT_FALSE(m.value) << c.name;
        EXPECT_EQ(m.failure, c.message);
        EXPECT_EQ(measure_line(m), std::string(c.name) + " = failed");
    }
    EXPECT_TRUE(run.measurement("fine").value);
}

TEST(Measure, MalformedLinesAreRefusedAtTheirLine) {
    const std::string head = "t\nV1 a 0 1\nR1 a 0 1k\n.tran 1u 1m\n";
    const std::string lines[] = {
        ".meas tran x AVG V(a) FROM=1m TO=0.5m", ".meas tran x FROB V(a)",
        ".meas op x AVG V(a)",                   ".meas tran x TRIG V(a) VAL=1",
        ".meas tran x WHEN V(a)=1 RISE=0",       ".meas tran x WHEN V(a)=1 RISE=1 FALL=2",
        ".meas tran x MAX V(nowhere)",           ".meas tran x FIND V(a)",
        ".meas tran x AVG V(a) VAL=1",           ".meas tran 1x MAX V(a)",
    };
    const char* reasons[] = {
        "FROM must lie below TO",     "unknown form 'FROB'",         ".meas needs: tran|dc|ac",
        "TRIG needs its TARG",        "RISE= takes a whole number",  "give one of RISE=, FALL= and CROSS=",
        "there is no node 'nowhere'", "AT=x or WHEN is missing",     "VAL= does not belong here",
        "bad name '1x'",
    };
    std::vector<std::string> texts;
    std::vector<ErrorCase> cases;
    for (std::size_t k = 0; k < std::size(lines); ++k) texts.push_back(head + lines[k] + "\n");
    for (std::size_t k = 0; k < texts.size(); ++k) cases.push_back({texts[k].c_str(), "test.cir:5", reasons[k]});
    expect_errors(cases);
    EXPECT_NE(error_of(head + ".meas tran x MAX V(a)\n.meas tran X MIN V(a)\n").find("test.cir:6: .meas x defined twice"),
              std::string::npos);
}

}  // namespace
}  // namespace hostsim::test
