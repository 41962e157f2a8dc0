// validate: the charge-storage turn-off and the junction charge ramp.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {

// The first reverse lobe of a current: peak and charge are stored as positive numbers, zero is the
// time at which the current crosses into the lobe.
struct Recovery {
    double peak = 0, charge = 0, zero = 0;
};
// Finds the first step from a positive current to one at or below zero, then integrates the
// negative lobe by trapezoids until the current returns to zero or the record ends. The two
// vectors must have the same length.
Recovery recovery_of(const std::vector<double>& t, const std::vector<double>& i) {
    Recovery r;
    std::size_t k = 1;
    while (k < t.size() && !(i[k - 1] > 0.0 && i[k] <= 0.0)) ++k;
    // Also reached for a record of fewer than two points, or one that starts negative and never
    // becomes positive.
    if (k >= t.size()) throw std::runtime_error("the current never turned negative");
    // Linear interpolation between the two samples around the crossing. From 3 A at t = 1 to -1 A
    // at t = 2 it gives 1 + 3/4 = 1.75. The divisor is above zero because the search demands i[k -
    // 1] > 0 and i[k] <= 0.
    r.zero = t[k - 1] + (t[k] - t[k - 1]) * i[k - 1] / (i[k - 1] - i[k]);
    // The part of the crossing step below zero is a triangle; in the same example 0.5 * 0.25 * 1 =
    // 0.125.
    double q = 0.5 * (t[k] - r.zero) * -i[k];
    double peak = -i[k];
    // The crossing step is already counted, so the loop moves on before its first pass.
    for (++k; k < t.size(); ++k) {
        if (i[k] >= 0.0) {
            // The lobe ends inside this step, and only its triangle up to the interpolated zero
            // counts. From -2 A at t = 4 to 2 A at t = 5, end is 4.5 and the charge grows by 0.5 *
            // 0.5 * 2 = 0.5. Later ringing is left out by the break.
            const double end = t[k - 1] + (t[k] - t[k - 1]) * i[k - 1] / (i[k - 1] - i[k]);
            q += 0.5 * (end - t[k - 1]) * -i[k - 1];
            break;
        }
        q += 0.5 * (t[k] - t[k - 1]) * -(i[k] + i[k - 1]);
        // The peak is the largest sample, not an interpolated one, so it depends on how finely the
        // simulator steps there.
        peak = std::max(peak, -i[k]);
    }
    r.peak = peak;
    r.charge = q;
    return r;
}

// Compares the first reverse lobe of both simulators, each measured on its own time steps, which
// need not agree. The closed-form junction charges only feed the note, to show how little of the
// recovered charge they could explain.
void turn_off(Runner& run, Report& report) {
    Device d;
    d.type_dyn = 1;
    d.rb = 0.01;
    d.tau = 500e-9;
    const Peer p = map_to_peer(d);
    const auto ours = run.hostsim("turn_off", values_for(d)).at("tran");
    const auto peer = run.ngspice("turn_off", values_for(d), {"tran.out"}).at("tran.out");
    const std::vector<double> t_ours = ours.column("time"), i_ours = ours.column("I(VM)");
    const std::vector<double> t_peer = peer.column(0), i_peer = peer.column(1);
    // a is ngspice and b the plug-in; the rows below take the reference first.
    const Recovery a = recovery_of(t_peer, i_peer), b = recovery_of(t_ours, i_ours);
    const std::string group = "Turn-off, TYPE_DYN = 1";
    report.rows.push_back(relative_row(group, "peak reverse current", "A", a.peak, b.peak, 0.10));
    report.rows.push_back(relative_row(group, "recovered charge (first negative lobe)", "C", a.charge, b.charge, 0.10));

    // The junction charge of the two models at the reverse voltage the
    // source drives, against the recovered charge: the device's q = C(v) v
    // (dq/dv = C + v dC/dv) against ngspice's integral of its capacitance.
    const double vr = -200.0;
    // Both charges are negative at a reverse voltage, hence the fabs around their difference in
    // the note.
    const double q_model = model_capacitance(d, vr) * vr;
    const double arg = 1.0 - vr / p.vj;
    const double q_peer = p.vj * p.cjo * (1.0 - std::pow(arg, 1.0 - p.mj)) / (1.0 - p.mj) + p.cfix * vr;
    // Read 0.1 µs before the source turns at 2 µs, while the device still carries its steady
    // forward current.
    const double i_forward = interpolate(t_ours, i_ours, 1.9e-6);
    std::ostringstream note;
    char line[900];
    std::snprintf(line, sizeof line,
                  "**Turn-off.** The device (`TYPE_DYN` = 1, `TAU` = 500 ns, `RB` = 10 mΩ, `C0_JNCT` = 30 pF) "
                  "conducts %.4g A; at 2 µs the source turns from 11.2 V to −200 V and drives the current down "
                  "through 2 µH at about −100 A/µs, an RC snubber (47 Ω, 10 nF) across the device damps the ring. "
                  "Both models store the charge TAU·i of the diode law, so they coincide in the storage phase. "
                  "Their junction charges differ: the device's is q = C(v)·v, whose incremental capacitance is "
                  "C + v·dC/dv, ngspice's the integral of its capacitance law; at −200 V the two are %.3g nC and "
                  "%.3g nC, %.2g %% of the recovered charge apart, so the comparison does not depend on them. "
                  "The current turns negative at %.4g µs (ngspice %.4g µs).",
                  i_forward, q_model * 1e9, q_peer * 1e9, 100.0 * std::fabs(q_model - q_peer) / a.charge, b.zero * 1e6,
                  a.zero * 1e6);
    note << line;
    report.notes.push_back(note.str());

    // Takes its vector by value, so the caller's times stay in seconds.
    auto us = [](std::vector<double> v) {
        for (double& x : v) x *= 1e6;
        return v;
    };
    Plot plot{"turn_off.png", "Turn-off at about -100 A/us, TYPE_DYN = 1, TAU = 500 ns", "t [us]", false, {}};
    plot.panels.push_back({"I(device) [A]", false, {{"ngspice", us(t_peer), i_peer, false}, {"plug-in", us(t_ours), i_ours, true}}});
    report.plots.push_back(plot);
}

// The junction charge at v: the device's q = C(v) v, ngspice's integral of
// its depletion law (below FC VJ) plus the constant part's capacitor.
double model_junction_charge(const Device& d, double v) { return model_capacitance(d, v) * v; }
// Zero at v = 0 and negative below it. With vj = 1, cjo = 1, mj = 0.5, cfix = 0 and v = -3 it
// gives (1 - 2) / 0.5 = -2. The power law holds only below the limit checked here, and mj = 1
// would make the divisor zero.
double peer_junction_charge(const Peer& p, double v) {
    if (v >= kPeerDepletionFc * p.vj) throw std::runtime_error("the junction charge closed form holds below FC VJ");
    return p.vj * p.cjo * (1.0 - std::pow(1.0 - v / p.vj, 1.0 - p.mj)) / (1.0 - p.mj) + p.cfix * v;
}

// The charge that flows into the device from t0 on.
double charge_from(const std::vector<double>& t, const std::vector<double>& i, double t0) {
    // A step that begins before t0 is dropped whole, not split, so t0 should lie where hardly any
    // current flows. The sum keeps the sign of the current.
    double q = 0.0;
    for (std::size_t k = 1; k < t.size(); ++k)
        if (t[k - 1] >= t0) q += 0.5 * (t[k] - t[k - 1]) * (i[k] + i[k - 1]);
    return q;
}

// Checks the charge that flows during a reverse ramp. The two charge laws differ by design, so the
// known difference is taken out of ngspice's result before the comparison.
void charge_ramp(Runner& run, Report& report) {
    Device d;
    d.type_dyn = 1;
    const Peer p = map_to_peer(d);
    const auto ours = run.hostsim("charge_ramp", values_for(d)).at("tran");
    const auto peer = run.ngspice("charge_ramp", values_for(d), {"tran.out"}).at("tran.out");
    // The current of V1 has the opposite sign to the current into the device.
    const std::vector<double> t_ours = ours.column("time"), i_ours = negated(ours.column("I(V1)"));
    const std::vector<double> t_peer = peer.column(0), i_peer = negated(peer.column(1));
    // The integration starts shortly before the ramp, whose middle is at 1.5 µs and which lasts 1
    // µs, so the whole ramp is counted.
    const double v1 = -5.0, v2 = -15.0, start = 0.9e-6;
    const double q_ours = charge_from(t_ours, i_ours, start), q_peer = charge_from(t_peer, i_peer, start);
    const double dq_model = model_junction_charge(d, v2) - model_junction_charge(d, v1);
    const double dq_peer = peer_junction_charge(p, v2) - peer_junction_charge(p, v1);
    const std::string group = "Junction charge, -5 V to -15 V";
    // Only the difference of the laws is removed; what ngspice's run itself adds stays in the
    // reference. If -100 pC flowed there and the closed forms gave -98 pC for ngspice and -80 pC
    // for the device, the reference would be -100 - (-98 + 80) = -82 pC.
    report.rows.push_back(relative_row(group, "charge moved, ngspice less the closed-form difference of the charge laws",
                                       "C", q_peer - (dq_peer - dq_model), q_ours, 0.01));
    // In the middle of the ramp (-10 V) the current is the incremental
    // capacitance times 10 V/us.
    const double i_mid_ours = interpolate(t_ours, i_ours, 1.5e-6), i_mid_peer = interpolate(t_peer, i_peer, 1.5e-6);
    const double h = 1e-6, v = -10.0;
    // A central difference over 2 µV gives C + v·dC/dv from the charge itself, without a separate
    // formula for the derivative.
    const double c_inc = (model_junction_charge(d, v + h) - model_junction_charge(d, v - h)) / (2.0 * h);
    // ngspice's charge is the integral of its capacitance, so the capacitance at v is already the
    // incremental one.
    const double c_peer = peer_depletion(p, v) + p.cfix;
    std::ostringstream note;
    char line[1200];
    std::snprintf(line, sizeof line,
                  "**Junction charge.** V1 holds −5 V across the device (`TYPE_DYN` = 1, `C0_JNCT` = 30 pF, "
                  "`DELTA_JNCT` = 0.5), ramps to −15 V within 1 µs and holds. Here the models differ: the device's "
                  "transient junction charge is q = C(v)·v, so its incremental capacitance is C + v·dC/dv, while "
                  "its AC stamp (and ngspice in both analyses) uses C(v) itself; ngspice's charge is the integral "
                  "of C(v). From −5 V to −15 V the closed forms give %.5g pC (device) and %.5g pC (ngspice); the "
                  "charges that flowed were %.5g pC and %.5g pC, %.3g %% apart, and the check is the device's "
                  "charge against ngspice's less the closed-form difference. In the middle of the ramp (−10 V) "
                  "the currents were %.5g mA and %.5g mA: 10 V/µs times C + v·dC/dv = %.4g pF against ngspice's "
                  "C(v) = %.4g pF.",
                  dq_model * 1e12, dq_peer * 1e12, q_ours * 1e12, q_peer * 1e12,
                  100.0 * std::fabs(q_ours - q_peer) / std::fabs(q_peer), i_mid_ours * 1e3, i_mid_peer * 1e3,
                  c_inc * 1e12, c_peer * 1e12);
    note << line;
    report.notes.push_back(note.str());
    auto us = [](std::vector<double> x) {
        for (double& u : x) u *= 1e6;
        return x;
    };
    auto ma = [](std::vector<double> x) {
        for (double& u : x) u *= 1e3;
        return x;
    };
    Plot plot{"charge_ramp.png", "Junction charge: a ramp from -5 V to -15 V in 1 us", "t [us]", false, {}};
    plot.panels.push_back({"I(device) [mA]", false, {{"ngspice", us(t_peer), ma(i_peer), false}, {"plug-in", us(t_ours), ma(i_ours), true}}});
    report.plots.push_back(plot);
}


}  // namespace validate
