// The reverse-recovery waveform (TYPE_DYN = 2): recovery start and fit, the
// step requests near the junction's zero crossing, the shaped starts, the
// phases of the waveform as a current source, and the recovery charge.
// Each case writes the state a turn-off would have reached into the block,
// sets the solution and evaluates once.
#include <cmath>
#include <functional>

#include "device_fixture.h"

namespace test {
namespace {

constexpr double kHalfPi = 1.570796327;
constexpr double kB = 0.95, kD = 0.1;  // BETA and DELTA as the schema presets them
constexpr double kT0 = 1e-6;           // the time of the last call before each case

// Solution variables (Transient).
constexpr int kAnode = 0, kCathode = 1, kJunctionNode = 2, kJunctionCurrent = 4, kTerminalCurrent = 5,
              kDiffusionCharge = 14, kRecoveryCharge = 19;

using Prime = std::function<void(diode::InstanceState&)>;

class RecoveryTest : public DeviceTest {
protected:
    // A recovery instance whose state `prime` sets, with the device current
    // i; the gated block of the driver stays off (fewer than six time points),
    // so history registers and fall_rate keep what `prime` wrote.
    Instance& prepare(const Prime& prime, double i, Overrides overrides = {{"TYPE_DYN", "2"}}) {
        Instance& dev = start(Family::Transient, overrides);
        diode::InstanceState s = state();
        s.last_time = kT0;
        prime(s);
        dev.set_state(s);
        set_solution({{kTerminalCurrent, i}, {kAnode, i > 0 ? 1.0 : -10.0}});
        return dev;
    }
};

// A recovery that was fitted earlier: the phase times of the fit for a peak
// time T with rise start x and amplitude a, for BETA 0.95, DELTA 0.1, SF 5.
void fitted(diode::InstanceState& s, double x, double t, double a) {
    const double l = std::log(kB / kD);
    const double tau = 5.0 / ((1 - kB) / kB * kHalfPi + l) * t;
    s.rise_start = x;
    s.peak_time = t;
    s.cos_end = t + (1 - kB) * kHalfPi / kB * tau;
    s.exp_end = s.cos_end + l * tau;
    s.tail_end = s.exp_end + 2 * tau;
    s.tail_tau = tau;
    s.peak_current = a;
    s.ramp_charge = -1e-7;
    s.inner_iterations = 20;
    s.outer_iterations = 20;
    s.recovery_active = 1;
    s.recovery_state = 1;
    s.reverse_seen = 1;
}

TEST_F(RecoveryTest, RecoveryStartFitsTheStoredCharge) {
    // 5 uC stored, falling at 100 A/us, TAU 500 ns.
    prepare([](diode::InstanceState& s) {
        s.i_hist[0] = 2.0;
        s.fall_rate = 1e8;
    }, -1.0, {{"TYPE_DYN", "2"}, {"TAU", "500n"}});
    set_solution({{kDiffusionCharge, 5e-6}});
    evaluate(kT0 + 1e-9, 1e-9, 1e9);
    const diode::InstanceState s = state();
    EXPECT_EQ(s.reverse_seen, 1);
    EXPECT_EQ(s.recovery_active, 1);
    EXPECT_EQ(s.recovery_state, 1);
    EXPECT_EQ(s.recovery_start, kT0 + 1e-9);
    EXPECT_EQ(s.start_slope, -1e8);
    EXPECT_EQ(s.fit_invalid, 0);
    EXPECT_LT(s.outer_iterations, 999);
    // A turn-off: a negative amplitude where the lagged ramp of the falling
    // current meets the sine rise with equal value.
    EXPECT_LT(s.peak_current, 0.0);
    EXPECT_NEAR(500e-9 * -1e8 * (1 - std::exp(-s.rise_start / 500e-9)), kB * s.peak_current,
                1e-5 * std::fabs(s.peak_current));
    EXPECT_NEAR(s.exp_end, 6.0 * s.peak_time, 1e-12 * s.peak_time);
    EXPECT_EQ(s.I_RR, 0.0);
}

TEST_F(RecoveryTest, UnusableFitsApplyNoSource) {
    struct Case {
        const char* what;
        double stored;
        double fall_rate;
    } const cases[] = {
        {"no stored charge", 0.0, 1e8},
        {"no slope", 5e-6, 0.0},
        {"charge beyond reach", 1e-3, 1e8},  // 1 mC with TAU 500 ns: the search gives up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instance& dev = prepare([&](diode::InstanceState& s) {
            s.i_hist[0] = 2.0;
            s.fall_rate = c.fall_rate;
        }, -1.0, {{"TYPE_DYN", "2"}, {"TAU", "500n"}});
        set_solution({{kDiffusionCharge, c.stored}});
        evaluate(kT0 + 1e-9, 1e-9, 1e9);
        const diode::InstanceState s = state();
        EXPECT_EQ(s.recovery_active, 1);
        EXPECT_EQ(s.fit_invalid, 1);
        EXPECT_EQ(s.source_on, 0);
        EXPECT_EQ(s.I_RR, 0.0);
        EXPECT_EQ(dev.rhs(kJunctionNode), 0.0);
    }
}

TEST_F(RecoveryTest, StepIsHalvedWhileTheJunctionCurrentIsAboutToReverse) {
    // Junction currents of the last time points (newest first) over steps of
    // 1 ns: the near prediction i1 + d2 b, the far one i1 + 2 b (d2 + d3).
    struct Case {
        const char* what;
        double ij[3];
        double device_current;
        double step;
        bool predicted, asked;
    } const cases[] = {
        {"crossing within a step", {0.5, 1.5, 2.5}, -1.0, 1e-9, true, true},
        {"crossing within four steps", {1.5, 2.0, 2.5}, -1.0, 1e-9, false, true},
        {"step already at its minimum", {0.5, 1.5, 2.5}, -1.0, 1e-15, true, false},
        {"device current still positive", {0.5, 1.5, 2.5}, 1.0, 1e-9, false, false},
        {"junction current far from zero", {9.0, 9.5, 10.0}, -1.0, 1e-9, false, false},
        {"crossed since the last time point", {-0.5, 0.5, 1.5}, -1.0, 1e-9, true, true},
        {"junction current already at zero before", {0.2, 0.0, 1.0}, -1.0, 1e-9, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Instance& dev = prepare([&](diode::InstanceState& s) {
            for (int k = 0; k < 3; ++k) s.ij_hist[k] = c.ij[k];
            s.step_hist[0] = s.step_hist[1] = 1e-9;  // d2 and d3 once the new point shifts them
        }, c.device_current);
        set_solution({{kJunctionCurrent, 0.2}});
        double out[2] = {0.0, 0.0};
        ASSERT_EQ(dev.evaluate(kT0 + c.step, c.step, 1e9, 1e-15, out), 0);
        EXPECT_EQ(state().crossing_predicted, c.predicted ? 1 : 0);
        EXPECT_EQ(out[0], c.asked ? 1.0 : 0.0);
        EXPECT_EQ(out[1], c.asked ? c.step * 0.5 : 0.0);
        // The exit leaves the later stages out: the charge entries stay as Setup left them.
        EXPECT_EQ(dev.value(49), c.asked ? 0.0 : -1.0);
    }
}

TEST_F(RecoveryTest, ForwardConductionResetsTheRecoveryButKeepsTheFit) {
    prepare([](diode::InstanceState& s) {
        fitted(s, 60e-9, 100e-9, -10.0);
        s.crossing_predicted = s.source_on = s.shape_started = s.tail_engaged = s.fit_invalid = 1;
        s.waveform_running = s.phase_scaled = s.tail_times_set = 1;
        s.recovery_state = 2;
        s.I_RR = -3.0;
        s.TRACE4 = 2;
    }, 5.0);
    evaluate(kT0 + 1e-9, 1e-9, 1e9);
    const diode::InstanceState s = state();
    for (std::int16_t flag : {s.reverse_seen, s.crossing_predicted, s.recovery_active, s.source_on, s.shape_started,
                              s.tail_engaged, s.fit_invalid, s.waveform_running, s.phase_scaled, s.tail_times_set}) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(s.recovery_state, 0);
    EXPECT_EQ(s.peak_time, 100e-9);
    EXPECT_EQ(s.peak_current, -10.0);
    EXPECT_EQ(s.V, 1.0);  // across the pins
}

// The state-2 start: the offset into the sine rise where the waveform meets
// the present slope g of the current, and TRACE0 for how it was chosen.
TEST_F(RecoveryTest, SineStartOffsetFollowsThePresentSlope) {
    const double i = -4.0;
    struct Case {
        const char* what;
        double beta, x, t, start_slope, g;
        int trace0;  // 7: left as it was
        double offset;
    } const cases[] = {
        {"steeper than the sine: at its start", kB, 60e-9, 100e-9, -1e8, -5e7, 7, 0.0},
        {"slope matched", kB, 60e-9, 100e-9, -1e8, -2e6, 3, 0.0},
        {"matched early: a tenth of the rise", kB, 60e-9, 100e-9, -1e8, -8.2e6, 3, 4e-9},
        {"under a tenth of the sine's slope: at the peak", kB, 99e-9, 100e-9, -1e9, -2e7, 7, 1e-9},
        {"already rising: at the peak", kB, 60e-9, 100e-9, 1e9, 1e6, 2, 40e-9},
        {"BETA above 1: at its start", 1.5, 60e-9, 100e-9, 1e10, 9e7, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string beta = std::to_string(c.beta);
        prepare([&](diode::InstanceState& s) {
            fitted(s, c.x, c.t, -10.0);
            s.QRREC = 2e-7;  // beyond the ramp's charge
            s.start_slope = c.start_slope;
            s.fall_rate = -c.g;
            s.TRACE0 = 7;
        }, i, {{"TYPE_DYN", "2"}, {"BETA", beta.c_str()}});
        const double t = kT0 + 1e-9;
        evaluate(t, 1e-9, 1e9);
        const diode::InstanceState s = state();
        const double span = c.t - c.x;
        const double m = (1 - c.beta) * kHalfPi * (i / c.beta) / span;
        const double expected =
            c.trace0 == 3 && c.offset == 0.0 ? std::acos(c.g / m) * span / kHalfPi : c.offset;
        EXPECT_EQ(s.recovery_state, 2);
        EXPECT_EQ(s.source_on, 1);
        EXPECT_EQ(s.shape_started, 1);
        EXPECT_EQ(s.TRACE0, c.trace0);
        EXPECT_EQ(s.TRACE1, 0);
        EXPECT_NEAR(s.sine_offset, expected, 1e-9 * span);
        EXPECT_NEAR(s.wave_origin, t - s.sine_offset - c.x, 1e-18);
        EXPECT_EQ(s.peak_current, i / c.beta);
        EXPECT_EQ(s.time_to_shape, t - s.recovery_start);
        // The scaled waveform meets the present current; inside the sine rise
        // the scale is re-taken at once, 2 % above it.
        if (expected > 0.0) {
            EXPECT_NEAR(s.I_RR, 1.02 * i, 1e-9);
            EXPECT_EQ(s.waveform_running, 1);
        } else {
            EXPECT_EQ(s.I_RR, 0.0);
            EXPECT_NEAR(s.wave_scale, 1.0, 1e-12);
        }
    }
}

TEST_F(RecoveryTest, ShapedStartLatchesOnlyAtTheFirstCallOfATimePoint) {
    Instance& dev = prepare([](diode::InstanceState& s) {
        fitted(s, 60e-9, 100e-9, -10.0);
        s.QRREC = 2e-7;
        s.start_slope = -1e8;
        s.fall_rate = 2e6;
    }, -4.0);
    set_solution({{kRecoveryCharge, -2e-7}});  // the recovery charge keeps the trigger
    evaluate(kT0, 1e-9, 1e9);  // the time of the previous call: not a new time point
    diode::InstanceState s = state();
    EXPECT_EQ(s.recovery_state, 2);
    EXPECT_GT(s.sine_offset, 0.0);
    EXPECT_EQ(s.shape_started, 0);
    EXPECT_EQ(s.source_on, 0);
    EXPECT_EQ(s.I_RR, 0.0);
    EXPECT_EQ(dev.rhs(kJunctionNode), 0.0);
    // Taken anew at the next call, which opens a time point and closes the latch.
    evaluate(kT0 + 1e-9, 1e-9, 1e9);
    s = state();
    EXPECT_EQ(s.shape_started, 1);
    EXPECT_EQ(s.source_on, 1);
    EXPECT_NEAR(s.wave_origin, kT0 + 1e-9 - s.sine_offset - 60e-9, 1e-18);
    EXPECT_NEAR(s.I_RR, 1.02 * -4.0, 1e-9);
    EXPECT_NEAR(dev.rhs(kJunctionNode), -s.I_RR, 1e-12);
    EXPECT_NEAR(dev.rhs(kCathode), s.I_RR, 1e-12);
}

TEST_F(RecoveryTest, PredictedCrossingStartsTheWaveformInItsDecay) {
    struct Case {
        const char* what;
        double amplitude;
        double scale;  // the match, or 1 from the scale guard
    } const cases[] = {
        {"scaled to the present current", -10.0, 4.0 / (kB * 10.0)},
        {"match beyond a hundredfold", -0.01, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare([&](diode::InstanceState& s) {
            fitted(s, 60e-9, 100e-9, c.amplitude);
            s.crossing_predicted = 1;
            s.start_slope = -1e8;
            s.fall_rate = 5e7;
        }, -4.0);
        const double t = kT0 + 1e-9;
        evaluate(t, 1e-9, 1e9);
        const diode::InstanceState s = state();
        EXPECT_EQ(s.recovery_state, 4);
        EXPECT_EQ(s.tail_engaged, 1);
        EXPECT_EQ(s.TRACE1, 1);
        EXPECT_NEAR(s.wave_scale, c.scale, 1e-12);
        // The decay starts now, with the fit's time constant.
        EXPECT_EQ(s.wave_origin, t);
        EXPECT_NEAR(s.exp_end, std::log(kB / kD) * s.tail_tau, 1e-21);
        EXPECT_NEAR(s.tail_end, s.exp_end + 2 * s.tail_tau, 1e-21);
        EXPECT_NEAR(s.I_RR, kB * c.amplitude * c.scale, 1e-12);
        EXPECT_EQ(s.TRACE4, 2);
    }
}

TEST_F(RecoveryTest, FlattenedRecoveryTakesALateTailOnceTheCrossingIsPredicted) {
    // A shaped start found the current no longer falling: no source yet.
    prepare([](diode::InstanceState& s) {
        fitted(s, 60e-9, 100e-9, -10.0);
        s.QRREC = 2e-7;
        s.start_slope = -1e8;
        s.fall_rate = 1e5;
    }, -4.0);
    evaluate(kT0 + 1e-9, 1e-9, 1e9);
    diode::InstanceState s = state();
    EXPECT_EQ(s.recovery_state, 4);
    EXPECT_EQ(s.source_on, 0);
    EXPECT_EQ(s.tail_engaged, 0);
    EXPECT_EQ(s.I_RR, 0.0);
    // Later the crossing is predicted: a tail from the present current with a
    // time constant of a tenth of the time to the shaped start.
    s.crossing_predicted = 1;
    s.time_to_shape = 50e-9;
    device().set_state(s);
    set_solution({{kTerminalCurrent, -3.0}});
    const double t = kT0 + 2e-9;
    evaluate(t, 1e-9, 1e9);
    s = state();
    EXPECT_EQ(s.source_on, 1);
    EXPECT_EQ(s.tail_engaged, 1);
    EXPECT_NEAR(s.tail_tau, 5e-9, 1e-24);
    EXPECT_EQ(s.peak_current, -3.0);
    EXPECT_EQ(s.wave_origin, t);
    EXPECT_NEAR(s.I_RR, -3.0, 1e-12);
}

// The phases against their closed forms, and the joins between them.
TEST_F(RecoveryTest, PhasesJoinAndEndAtZero) {
    const double x = 60e-9, t = 100e-9, a = -10.0, scale = 1.3, origin = 2e-6;
    diode::InstanceState fit{};
    fitted(fit, x, t, a);
    const double j = fit.cos_end, k = fit.exp_end, e = fit.tail_end, tau = fit.tail_tau;
    auto closed_form = [&](double u) {
        if (u < t) return (std::sin((u - x) * kHalfPi / (t - x)) * (1 - kB) + kB) * a * scale;
        if (u < j) return (std::cos((u - t) * kHalfPi / (j - t)) * (1 - kB) + kB) * a * scale;
        if (u < k) return std::exp(-(u - j) / tau) * kB * a * scale;
        if (u < e) return kD * a * (e - u) * (e - u) * 0.25 / (tau * tau) * scale;
        return 0.0;
    };
    auto source_at = [&](double u) {
        Instance& dev = prepare([&](diode::InstanceState& s) {
            fitted(s, x, t, a);
            s.shape_started = s.source_on = s.phase_scaled = 1;
            s.recovery_state = 2;
            s.wave_origin = origin;
            s.wave_scale = scale;
            s.last_time = origin;
        }, -1.0);
        evaluate(origin + u, 1e-9, 1e9);
        EXPECT_NEAR(dev.rhs(kJunctionNode), -state().I_RR, 1e-12);
        return state();
    };
    for (double u : {x + 1e-9, 80e-9, 110e-9, 300e-9, 800e-9}) {
        SCOPED_TRACE(u);
        EXPECT_NEAR(source_at(u).I_RR, closed_form(u), 1e-9);
    }
    // Value and slope from both sides of each join.
    const double eps = 1e-14;
    for (double at : {t, j, k}) {
        SCOPED_TRACE(at);
        const double before = source_at(at - eps).I_RR, after = source_at(at + eps).I_RR;
        EXPECT_NEAR(before, after, 1e-6 * std::fabs(a));
        const double h = 2e-12;
        const double slope_before = (before - source_at(at - eps - h).I_RR) / h;
        const double slope_after = (source_at(at + eps + h).I_RR - after) / h;
        EXPECT_NEAR(slope_before, slope_after, 1e-3 * std::fabs(a * scale / tau) + 1e-3 * std::fabs(slope_before));
    }
    EXPECT_NEAR(source_at(x + eps).I_RR, kB * a * scale, 1e-6 * std::fabs(a));
    EXPECT_NEAR(source_at(e - 1e-10).I_RR, 0.0, 1e-6);
    // The diagnostics of each phase.
    EXPECT_EQ(source_at(80e-9).TRACE2, 1);
    EXPECT_EQ(source_at(110e-9).TRACE3, 1);
    EXPECT_EQ(source_at(300e-9).TRACE4, 2);
    EXPECT_EQ(source_at(k + 1e-9).TRACE4, 1);
    // At E the phases end: no current, the recovery is over, the diffusion
    // current stays off until the next forward conduction.
    const diode::InstanceState end = source_at(e + 1e-12);
    EXPECT_EQ(end.I_RR, 0.0);
    EXPECT_EQ(end.recovery_active, 0);
    EXPECT_EQ(end.TRACE4, 0);
    EXPECT_EQ(end.waveform_running, 1);
    EXPECT_EQ(device().value(41), 0.0);
}

TEST_F(RecoveryTest, MirroredDeviceCarriesTheSourceTheOtherWay) {
    Instance& dev = prepare([](diode::InstanceState& s) {
        fitted(s, 60e-9, 100e-9, -10.0);
        s.shape_started = s.source_on = s.phase_scaled = 1;
        s.recovery_state = 2;
        s.wave_origin = kT0;
        s.wave_scale = 1.0;
    }, 1.0, {{"TYPE_DYN", "2"}, {"TYPE_D", "-1"}});  // TerminalCurrent +1: device current -1
    set_solution({{kAnode, 10.0}});
    evaluate(kT0 + 80e-9, 1e-9, 1e9);
    const diode::InstanceState s = state();
    ASSERT_LT(s.I_RR, 0.0);
    EXPECT_NEAR(dev.rhs(kJunctionNode), s.I_RR, 1e-12);
    EXPECT_NEAR(dev.rhs(kCathode), -s.I_RR, 1e-12);
}

TEST_F(RecoveryTest, RecoveryChargeIntegratesTheSeriesCurrentWhileActive) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active);
        Instance& dev = prepare([&](diode::InstanceState& s) { s.recovery_active = active; }, -1.0);
        set_solution({{kRecoveryCharge, -3e-7}});
        evaluate(kT0 + 1e-9, 1e-9, 2e9);
        EXPECT_EQ(state().QRREC, active ? 3e-7 : 0.0);
        const double expected[] = {active ? 0.0 : -1.0, active ? 2e9 : 0.0, active ? -1.0 : 0.0, active ? 1.0 : 0.0,
                                   -1.0};
        for (int k = 0; k < 5; ++k) EXPECT_EQ(dev.value(55 + k), expected[k]) << 55 + k;
        EXPECT_EQ(dev.flags(56) & UDM_FLAG_DERIVATIVE, active ? UDM_FLAG_DERIVATIVE : 0);
    }
}

TEST_F(RecoveryTest, OtherDynamicModesLeaveTheRecoveryAlone) {
    for (const char* mode : {"1", "3"}) {
        SCOPED_TRACE(mode);
        Instance& dev = prepare([](diode::InstanceState& s) {
            s.i_hist[0] = 2.0;
            s.fall_rate = 1e8;
            s.I_RR = -2.5;
            s.TRACE2 = 1;
        }, -1.0, {{"TYPE_DYN", mode}});
        set_solution({{kDiffusionCharge, 5e-6}});
        evaluate(kT0 + 1e-9, 1e-9, 1e9);
        const diode::InstanceState s = state();
        EXPECT_EQ(s.reverse_seen, 0);
        EXPECT_EQ(s.recovery_active, 0);
        EXPECT_EQ(s.I_RR, -2.5);
        EXPECT_EQ(s.TRACE2, 1);
        EXPECT_EQ(s.QRREC, 0.0);
        EXPECT_EQ(dev.rhs(kJunctionNode), 0.0);
    }
}

}  // namespace
}  // namespace test
