// The reverse-recovery test circuit and the rules that read Qrr, Irrm, trr
// and the softness from its waveform.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "figures.h"

namespace fit {

namespace {

constexpr double kSourceResistance = 0.05;    // Ohm
constexpr double kRecoveryLead = 0.7;         // V added to VR in the inductance
constexpr double kTurnOffTime = 1e-6;         // s, the source's corner
constexpr double kTurnOffRamp = 1e-9;         // s, the source's fall
constexpr double kQrrEndFraction = 0.02;      // of Irrm, where the integral stops

// The whole word must be one finite number: "0.9x", "inf" and the empty word left by a missing
// argument all give nothing.
std::optional<double> number_of(const std::string& word) {
    double v = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The time, after index `from`, at which the reverse current -i has come
// back to `level`, by linear interpolation; nothing when it never does.
std::optional<double> return_time(const Waveform& w, std::size_t from, double level) {
    for (std::size_t k = from + 1; k < w.t.size(); ++k) {
        const double r0 = -w.i[k - 1], r1 = -w.i[k];
        // Strictly above before and at or below after keeps the denominator positive. For level 2,
        // samples of 3 A at 10 ns and 1 A at 12 ns give 11 ns.
        if (r1 <= level && r0 > level) return w.t[k - 1] + (w.t[k] - w.t[k - 1]) * (r0 - level) / (r0 - r1);
    }
    return std::nullopt;
}

// Finds the first fall from positive current to zero or below and sets `index` to the later of the
// two points, where the search for the peak begins. From 3 A to -1 A in 4 ns the crossing lies 3
// ns after the first point. `index` is left alone when there is no crossing.
std::optional<double> zero_crossing(const Waveform& w, std::size_t* index) {
    for (std::size_t k = 1; k < w.t.size(); ++k) {
        if (w.i[k - 1] > 0 && w.i[k] <= 0) {
            *index = k;
            return w.t[k - 1] + (w.t[k] - w.t[k - 1]) * w.i[k - 1] / (w.i[k - 1] - w.i[k]);
        }
    }
    return std::nullopt;
}

// The reverse current's integral from t0 to `end` by trapezoids on the
// waveform's points, its ends interpolated.
double reverse_charge(const Waveform& w, double t0, double end) {
    double charge = 0.0;
    // The current is zero at t0 by the interpolation that found it, so the first trapezoid is a
    // triangle from there to the next point.
    double t_prev = t0, r_prev = 0.0;
    for (std::size_t k = 0; k < w.t.size() && t_prev < end; ++k) {
        if (w.t[k] <= t0) continue;
        double t = w.t[k], r = -w.i[k];
        // The last interval is cut at `end` with the current interpolated there; t_prev then
        // equals `end` and the loop stops.
        if (t > end) {
            r = r_prev + (r - r_prev) * (end - t_prev) / (t - t_prev);
            t = end;
        }
        charge += 0.5 * (r + r_prev) * (t - t_prev);
        t_prev = t;
        r_prev = r;
    }
    return charge;
}

// A level rule ends where the current is back at b * Irrm. A line rule draws a straight line
// through the returns to a * Irrm and b * Irrm and extends it to zero current: with a = 0.9, b =
// 0.25, ta = 10 ns and tb = 23 ns, the end is 10 + 13 * 0.9 / 0.65 = 28 ns.
std::optional<double> trr_end(const Waveform& w, std::size_t peak, double irrm, TrrRule rule) {
    const auto tb = return_time(w, peak, rule.b * irrm);
    if (!rule.line || !tb) return tb;
    // For a = 1 the peak itself is the first point: return_time needs a sample above the level,
    // and none after the peak exceeds Irrm.
    const auto ta = rule.a >= 1.0 ? std::optional(w.t[peak]) : return_time(w, peak, rule.a * irrm);
    if (!ta) return std::nullopt;
    return *ta + (*tb - *ta) * rule.a / (rule.a - rule.b);
}

}  // namespace

std::optional<TrrRule> parse_trr_rule(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string kind, first, second, extra;
    in >> kind >> first >> second >> extra;
    const auto a = number_of(first), b = number_of(second);
    // b strictly below a keeps the divisor a - b in trr_end above zero.
    if (kind == "line" && a && b && extra.empty() && *a <= 1.0 && *b > 0.0 && *b < *a) return TrrRule{true, *a, *b};
    // The single fraction is stored as b, which trr_end reads for both kinds; a is only a filler
    // here.
    if (kind == "level" && a && second.empty() && *a > 0.0 && *a < 1.0) return TrrRule{false, 1.0, *a};
    return std::nullopt;
}

std::optional<QrrRule> parse_qrr_rule(std::string_view text) {
    if (text == "integral") return QrrRule::Integral;
    if (text == "triangle") return QrrRule::Triangle;
    return std::nullopt;
}

// Sizes the circuit from the test condition. For IF = 10 A, di/dt = 1e8 A/s, VR = 30 V and vf =
// 0.9 V: v0 = 1.4 V, the inductance is 30.7 / 1e8 = 307 nH, the step is 0.25 ns and the run stops
// at 3.1 us.
RecoveryCircuit recovery_circuit(const RecoveryCondition& c, double vf) {
    RecoveryCircuit circuit;
    // Covers the diode's drop and the resistor's, so that the steady current before turn-off is
    // IF.
    circuit.v0 = vf + kSourceResistance * c.forward_current;
    circuit.inductance = (c.reverse_voltage + kRecoveryLead) / c.didt;
    // At least 400 steps over the current's fall to zero, and never coarser than 1 ns.
    circuit.step = std::min(c.forward_current / c.didt / 400.0, 1e-9);
    const double crossing = kTurnOffTime + c.forward_current / c.didt;
    circuit.stop = crossing + std::max(20.0 * c.forward_current / c.didt, 2e-6);
    return circuit;
}

// The source holds v0 until the corner, then drops to -VR, and the inductance sets the current's
// slope. The step is given as the print interval and again as the maximum step, so the solver
// cannot stride over the peak. simulate_recovery_at looks up the printed column by the name D1:I.
std::string recovery_netlist(const Part& part, const RecoveryCondition& c, double vf) {
    const RecoveryCircuit rc = recovery_circuit(c, vf);
    return fmt::format(
        "reverse recovery\n{card}VS in 0 PWL(0 {v0} {t1} {v0} {t2} {vr})\nRS in a {rs}\nL1 a k {l}\n"
        "D1 k 0 {name} TYPE_DYN=2 TYPE_THERM=0 TEMPAMB={tj}\n.options method=gear\n.tran {h} {stop} 0 {h}\n"
        ".print tran D1:I\n.end\n",
        fmt::arg("card", part.model_card(kCardName)), fmt::arg("v0", shortest_text(rc.v0)),
        fmt::arg("t1", shortest_text(kTurnOffTime)), fmt::arg("t2", shortest_text(kTurnOffTime + kTurnOffRamp)),
        fmt::arg("vr", shortest_text(-c.reverse_voltage)), fmt::arg("rs", kSourceResistance),
        fmt::arg("l", shortest_text(rc.inductance)), fmt::arg("name", kCardName), fmt::arg("tj", shortest_text(c.tj)),
        fmt::arg("h", shortest_text(rc.step)), fmt::arg("stop", shortest_text(rc.stop)));
}

std::optional<RecoveryFigures> measure_recovery(const Waveform& w, TrrRule trr_rule, QrrRule qrr_rule) {
    std::size_t crossing = 0;
    const auto t0 = zero_crossing(w, &crossing);
    if (!t0) return std::nullopt;
    // The peak is the most negative current from the crossing onward.
    const auto peak = static_cast<std::size_t>(std::min_element(w.i.begin() + static_cast<std::ptrdiff_t>(crossing),
                                                                w.i.end()) - w.i.begin());
    RecoveryFigures f;
    f.t0 = *t0;
    f.t_peak = w.t[peak];
    f.irrm = -w.i[peak];
    const auto end = trr_end(w, peak, f.irrm, trr_rule);
    // Required under both charge rules: a waveform that stops before the current is back to 2% of
    // Irrm yields no figures, even for the triangle.
    const auto qrr_end = return_time(w, peak, kQrrEndFraction * f.irrm);
    // A peak later than t0 also keeps the softness below from dividing by zero.
    if (f.irrm <= 0 || f.t_peak <= f.t0 || !end || !qrr_end) return std::nullopt;
    f.t_end = *end;
    f.trr = f.t_end - f.t0;
    f.softness = (f.t_end - f.t_peak) / (f.t_peak - f.t0);
    // The triangle rule takes Irrm as height and trr as base: 5 A and 40 ns give 100 nC. The
    // integral rule runs to the 2% point, not to the end of trr.
    f.qrr = qrr_rule == QrrRule::Integral ? reverse_charge(w, f.t0, *qrr_end) : f.irrm * f.trr / 2.0;
    return f;
}

std::optional<RecoveryRun> simulate_recovery(const Simulator& sim, const Part& part, const RecoveryCondition& c,
                                             TrrRule trr_rule, QrrRule qrr_rule) {
    // The circuit's source voltage depends on the diode's drop at IF, so that is simulated first,
    // at the same temperature.
    const auto vf = simulate_forward(sim, part, c.tj, {c.forward_current});
    if (!vf) return std::nullopt;
    return simulate_recovery_at(sim, part, c, vf->front(), trr_rule, qrr_rule);
}

// Takes the forward voltage from the caller, which saves the forward simulation when it is already
// known.
std::optional<RecoveryRun> simulate_recovery_at(const Simulator& sim, const Part& part, const RecoveryCondition& c,
                                                double vf, TrrRule trr_rule, QrrRule qrr_rule) {
    const auto tables = sim.run(recovery_netlist(part, c, vf));
    if (!tables) return std::nullopt;
    RecoveryRun run;
    run.waveform.t = tables->front().values("time");
    run.waveform.i = tables->front().values("D1:I");
    const auto figures = measure_recovery(run.waveform, trr_rule, qrr_rule);
    if (!figures) return std::nullopt;
    run.figures = *figures;
    return run;
}

}  // namespace fit
