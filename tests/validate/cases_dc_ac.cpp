// validate: the DC sweeps forward and in reverse and the AC admittance.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {

// Each temperature gets a run of both simulators, one report row, a clause of the note and two
// curves in a shared panel.
void forward_sweeps(Runner& run, Report& report) {
    Plot plot{"dc_forward.png", "Forward sweeps: V1 through 1 Ohm, current of the device", "V1 [V]", false, {}};
    Panel panel{"I [A]", true, {}};
    std::ostringstream note;
    note << "**DC forward.** V1 drives the device through 1 Ω; `RB` = 0.1 Ω, `TEMP0` = 23 °C, isothermal. "
            "ngspice gets the device's leakage Is(T)·tanh(V) as a B-source and its shunt of 1e12 Ω as a resistor. The points compared are those whose "
            "current lies above the device's crossover current at that temperature (below it the device follows "
            "its 1e9 Ω line instead of the diode law):";
    for (double t : kTemperatures) {
        Device d;
        // Each pass starts from a fresh Device, so the ambient temperature is the only value that
        // changes between the runs.
        d.tempamb = t;
        const auto ours = run.hostsim("forward", values_for(d)).at("dc");
        const auto peer = run.ngspice("forward", values_for(d), {"dc.out"}).at("dc.out");
        const std::vector<double> v = ours.column("V1"), i_ours = negated(ours.column("I(V1)")),
                                  i_peer = negated(peer.column(1));
        // The points are paired by index, so both sweeps must have the same length and, as checked
        // in the loop, the same V1 at each index.
        if (i_peer.size() != v.size()) throw std::runtime_error("forward sweeps of different lengths");
        const double crossover = model_crossover(d, t);
        std::vector<double> x, a, b;
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (std::fabs(peer.rows[k][0] - v[k]) > 1e-9) throw std::runtime_error("forward sweeps not aligned");
            // Only the compared points are filtered; the curves below show the whole sweep.
            if (i_ours[k] <= crossover) continue;
            x.push_back(v[k]);
            a.push_back(i_peer[k]);
            b.push_back(i_ours[k]);
        }
        char group[64];
        std::snprintf(group, sizeof group, "DC forward, %g °C", t);
        // ngspice's currents come first as the reference, the device's second, with a tolerance of
        // 0.5 %. x carries the voltages of the kept points, so the row can name where the worst
        // one lies.
        report.rows.push_back(worst_relative(group, "I", "A", "V1 [V]", x, a, b, 0.005));
        char line[160];
        // The first temperature follows the colon of the opening text, the later ones a semicolon.
        // The comparison with == is exact, since t is a copy of that very element.
        std::snprintf(line, sizeof line, "%s %g °C: crossover %.3g A, %zu of %zu points, the two laws' Is(T) %.2g relative apart",
                      t == kTemperatures[0] ? "" : ";", t, crossover, x.size(), v.size(),
                      model_saturation(d, t) / peer_saturation(map_to_peer(d), t) - 1.0);
        note << line;
        // Absolute values, because a logarithmic axis has no place for a current that is zero or
        // below.
        panel.series.push_back({"ngspice " + number(t) + " C", v, absolute(i_peer), false});
        panel.series.push_back({"plug-in " + number(t) + " C", v, absolute(i_ours), true});
    }
    note << " (the 1 µV beside Ut in the device's law).";
    report.notes.push_back(note.str());
    plot.panels.push_back(panel);
    report.plots.push_back(plot);
}

// Like the forward sweeps, but every point counts, and the reference is ngspice's current less the
// saturation current of its own diode, which the device does not have.
void reverse_sweeps(Runner& run, Report& report) {
    Plot plot{"dc_reverse.png", "Reverse sweeps: V(a) = -V1 through 1 Ohm, current of the device", "V1 [V]", true, {}};
    Panel panel{"-I [A]", true, {}};
    std::ostringstream note;
    note << "**DC reverse.** V(a) = −V1 from −0.05 V to −20 V through 1 Ω, isothermal. ngspice gets the device's "
            "1e9 Ω blocking line and its 1e12 Ω shunt (resistors) and its leakage Is(T)·tanh(V) (a B-source). Its own diode then "
            "still carries its reverse saturation current, about −IS(T), which the device's blocking junction "
            "does not: the peer value compared is ngspice's current less that closed form, "
            "−IS(T)(1 + (3NVt/(e·vd))³) (ngspice's reverse branch), evaluated at the junction voltage. "
            "Before that correction the largest difference was";
    for (double t : kTemperatures) {
        Device d;
        d.tempamb = t;
        const Peer p = map_to_peer(d);
        const auto ours = run.hostsim("reverse", values_for(d)).at("dc");
        const auto peer = run.ngspice("reverse", values_for(d), {"dc.out"}).at("dc.out");
        const std::vector<double> v = ours.column("V1"), i_ours = ours.column("I(V1)"), i_peer = peer.column(1);
        if (i_peer.size() != v.size()) throw std::runtime_error("reverse sweeps of different lengths");
        // With V1 turned round, I(V1) is the device's current.
        std::vector<double> corrected, raw_diff;
        // The largest difference before the correction. It appears in the note only and decides no
        // row.
        double raw_worst = 0.0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            // The anode is driven to -V1 through 1 Ω, and RS follows inside the diode, so both
            // drops come off the source voltage. With V1 = 20 V, a current of -1 mA and RS = 0.1 Ω
            // the junction is at -20 + 0.0011 = -19.9989 V.
            const double vd = -v[k] - i_peer[k] * (1.0 + p.rs);  // the junction's voltage in ngspice
            const double own = peer_junction(p, t, vd).current;
            // Both currents are negative in reverse, so the subtraction moves the value towards
            // zero: -5 nA with -2 nA from the diode itself leaves -3 nA for the line, the shunt
            // and the leakage.
            corrected.push_back(i_peer[k] - own);
            raw_worst = std::max(raw_worst, std::fabs(i_ours[k] - i_peer[k]) / std::fabs(i_peer[k]));
        }
        char group[64];
        std::snprintf(group, sizeof group, "DC reverse, %g °C", t);
        report.rows.push_back(
            worst_relative(group, "I, ngspice less its diode's saturation current", "A", "V1 [V]", v, corrected, i_ours, 0.005));
        char line[96];
        std::snprintf(line, sizeof line, "%s %.3g %% at %g °C", t == kTemperatures[0] ? "" : ";", 100.0 * raw_worst, t);
        note << line;
        // The reverse currents are negative; with the sign turned they fit the panel labelled -I.
        panel.series.push_back({"ngspice " + number(t) + " C", v, negated(i_peer), false});
        panel.series.push_back({"ngspice less IS(T) " + number(t) + " C", v, negated(corrected), false});
        panel.series.push_back({"plug-in " + number(t) + " C", v, negated(i_ours), true});
    }
    note << ".";
    report.notes.push_back(note.str());
    plot.panels.push_back(panel);
    report.plots.push_back(plot);
}

// The two stamped small-signal networks in closed form at their operating points.
struct AcPoint {
    // The current is the one into the device, positive in forward direction. Each simulator fills
    // its own point, and each closed form below is evaluated at the point of its own simulator.
    double v = 0, i = 0;  // device voltage and current of the operating point
};

// The device's AC network: half of RB from ANODE to the inner node, the other
// half in series with 1/g, both parallel to the diffusion capacitance, on to
// CATHODE; the junction capacitance C(V) across the pins.
Complex model_network(const Device& d, const AcPoint& op, double f, double* g_out = nullptr) {
    // Temperature-dependent values are taken at the ambient temperature, which is right for an
    // isothermal run without self-heating.
    const double t = d.tempamb, is = model_saturation(d, t), ut = model_thermal_voltage(d, t);
    const double vj = op.v - op.i * d.rb;
    // The operating current includes the leakage, which is no part of the diode law. It is removed
    // first, so that g and cd follow from the junction current alone.
    const double ij = op.i - is * std::tanh(vj);
    const bool law = ij > model_crossover(d, t);
    // Above the crossover the diode law i = Is(exp(v/Ut) - 1) has the slope (Is + i)/Ut; at or
    // below it the device follows its blocking line, whose slope is constant.
    const double g = law ? (is + ij) / ut : 1.0 / kBlockingLine;
    // A junction in reverse stores no diffusion charge here, so the capacitance is set to zero
    // rather than to a negative value.
    const double cd = ij > 0.0 ? d.tau * ij / ut : 0.0;
    const double cj = model_capacitance(d, op.v);
    const double w = 2.0 * kPi * f;
    // The second half of RB in series with the junction. With RB = 0.1 Ω and g = 10 S this is 1 /
    // (0.05 + 0.1) = 6.67 S.
    const double gj = 1.0 / (d.rb / 2.0 + 1.0 / g);
    if (g_out) *g_out = g;
    // At w = 0 this reduces to 1 / (RB + 1/g): with the same numbers 1 / (0.05 + 0.15) = 5 S. The
    // junction capacitance is added outside because it bridges both halves of RB.
    return 1.0 / (d.rb / 2.0 + 1.0 / Complex(gj, w * cd)) + Complex(0.0, w * cj);
}

// ngspice's network: RS in series with the junction (conductance, diffusion
// and depletion capacitance), beside it the peer's explicit elements.
Complex peer_network(const Peer& p, const AcPoint& op, double f, bool blocking_line) {
    const double is = peer_saturation(p, p.temp);
    // The current through the elements placed beside the diode: leakage source, shunt and, if
    // present, blocking line. They see the full device voltage, and taking their share away leaves
    // the current through RS and the junction.
    const double extra = is * std::tanh(op.v) + op.v / kShunt + (blocking_line ? op.v / kBlockingLine : 0.0);
    const double id = op.i - extra;
    const double vd = op.v - id * p.rs;
    const PeerJunction j = peer_junction(p, p.temp, vd);
    const double c = p.tt * j.conductance + peer_depletion(p, vd);
    const double w = 2.0 * kPi * f;
    const double th = std::tanh(op.v);
    // The slopes of the same three elements as in extra, with 1 - tanh² as the derivative of tanh.
    // An element added to one expression has to be added to the other.
    const double g_extra = is * (1.0 - th * th) + 1.0 / kShunt + (blocking_line ? 1.0 / kBlockingLine : 0.0);
    return 1.0 / (p.rs + 1.0 / Complex(j.conductance, w * c)) + Complex(g_extra, w * p.cfix);
}

double phase_difference(Complex a, Complex b) {
    // Two angles can lie close together across the ±180° cut: 179° and -179° differ by 358°, which
    // becomes -2° and is returned as 2°. The result lies between 0° and 180°.
    double d = (std::arg(a) - std::arg(b)) * 180.0 / kPi;
    while (d > 180.0) d -= 360.0;
    while (d < -180.0) d += 360.0;
    return std::fabs(d);
}

// One operating point: both simulators run the DC point and the sweep, ngspice's admittance is
// corrected by the closed-form difference of the two networks, and the worst magnitude and phase
// become report rows.
void ac_case(Runner& run, Report& report, const std::string& label, double bias, double fstart, double fstop,
             bool reverse) {
    Device d;
    d.type_dyn = 1;
    const Peer p = map_to_peer(d);
    auto values = values_for(d);
    values["BIAS"] = number(bias);
    values["FSTART"] = number(fstart);
    values["FSTOP"] = number(fstop);
    // The value is a whole netlist line: a resistor in reverse, or a comment that SPICE skips in
    // forward. It has to agree with the flag passed to peer_network below, or the closed form
    // would describe another circuit than the one simulated.
    values["BLOCKING"] = reverse ? "RBLOCK a 0 1e9" : "* (forward: the device has no blocking line here)";
    const auto ours = run.hostsim("ac", values);
    const auto peer = run.ngspice("ac", values, {"op.out", "ac.out"});
    // These tables are references into ours and peer, which therefore have to live until the end
    // of the function.
    const Table& op_ours = ours.at("op");
    const AcPoint at_ours{op_ours.rows.at(0).at(op_ours.index("D1:V")), op_ours.rows.at(0).at(op_ours.index("D1:I"))};
    const Table& op_peer = peer.at("op.out");
    // ngspice gives the current of the source, so its sign is turned to get the current into the
    // device, as AcPoint expects.
    const AcPoint at_peer{op_peer.rows.at(0).at(1), -op_peer.rows.at(0).at(2)};
    const Table& ac_ours = ours.at("ac");
    const Table& ac_peer = peer.at("ac.out");
    const std::vector<double> f = ac_ours.column("frequency");
    // Rows are paired by index below, with the frequencies taken from the plug-in's table.
    if (ac_peer.rows.size() != f.size()) throw std::runtime_error("AC sweeps of different lengths");

    std::vector<double> mag_ours, mag_peer, mag_explained, ph_ours, ph_peer, ph_explained;
    double raw_mag = 0.0, raw_phase = 0.0;
    std::size_t worst_mag = 0, worst_phase = 0;
    // Starting below zero makes the first point count even if its difference is exactly zero, so
    // the worst index belongs to a compared point.
    double largest_mag = -1.0, largest_phase = -1.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        // The AC drive is 1 V, so the current into the device is its admittance in siemens; the
        // minus turns the source's current round.
        const Complex y_ours = -Complex(ac_ours.rows[k][ac_ours.index("re(I(V1))")], ac_ours.rows[k][ac_ours.index("im(I(V1))")]);
        const Complex y_peer = -Complex(ac_peer.rows[k][1], ac_peer.rows[k][2]);
        // The peer's admittance with the difference of the two networks
        // (closed forms at each simulator's own operating point) removed.
        const Complex explained = peer_network(p, at_peer, f[k], reverse) - model_network(d, at_ours, f[k]);
        // Amounts to ngspice's admittance less its own network plus the device's network, so
        // whatever the closed forms do not explain stays in the comparison.
        const Complex y_corrected = y_peer - explained;
        // The raw differences are measured against the uncorrected admittance and appear only in
        // the note.
        raw_mag = std::max(raw_mag, std::fabs(std::abs(y_ours) - std::abs(y_peer)) / std::abs(y_peer));
        raw_phase = std::max(raw_phase, phase_difference(y_ours, y_peer));
        const double dm = std::fabs(std::abs(y_ours) - std::abs(y_corrected)) / std::abs(y_corrected);
        const double dp = phase_difference(y_ours, y_corrected);
        if (!(dm <= largest_mag)) {
            largest_mag = dm;
            worst_mag = k;
        }
        if (!(dp <= largest_phase)) {
            largest_phase = dp;
            worst_phase = k;
        }
        mag_ours.push_back(std::abs(y_ours));
        mag_peer.push_back(std::abs(y_peer));
        mag_explained.push_back(std::abs(y_corrected));
        ph_ours.push_back(std::arg(y_ours) * 180.0 / kPi);
        ph_peer.push_back(std::arg(y_peer) * 180.0 / kPi);
        ph_explained.push_back(std::arg(y_corrected) * 180.0 / kPi);
    }
    const std::string group = "AC " + label;
    char q[200];
    std::snprintf(q, sizeof q, "|Y|, worst of %zu points (f = %.3g Hz)", f.size(), f[worst_mag]);
    // The values shown are those of the worst frequency, so the reader can recompute the
    // difference from the row itself.
    report.rows.push_back(relative_row(group, q, "S", mag_explained[worst_mag], mag_ours[worst_mag], 0.01));
    std::snprintf(q, sizeof q, "phase of Y, worst of %zu points (f = %.3g Hz)", f.size(), f[worst_phase]);
    // Built by hand because the phase is judged by its difference in degrees, with a limit of 1°;
    // a relative error would grow without bound where the phase is near zero. largest_phase is
    // already wrapped, which the plain difference of the two shown angles need not be.
    Row phase{group, q, "°", ph_explained[worst_phase], ph_ours[worst_phase], Measure::Degrees, largest_phase, 1.0};
    report.rows.push_back(phase);

    // Where both networks reduce to RB and the junction's conductance.
    const Complex y0_ours = -Complex(ac_ours.rows[0][ac_ours.index("re(I(V1))")], ac_ours.rows[0][ac_ours.index("im(I(V1))")]);
    const Complex y0_peer = -Complex(ac_peer.rows[0][1], ac_peer.rows[0][2]);
    std::snprintf(q, sizeof q, "|Y| at %.3g Hz, uncorrected", f[0]);
    // This row uses no closed form, so it would still show a disagreement that an error in the two
    // network functions hid.
    report.rows.push_back(relative_row(group, q, "S", std::abs(y0_peer), std::abs(y0_ours), 0.01));

    double g = 0.0;
    // Called only for the junction conductance; that does not depend on the frequency, so the
    // first one serves.
    model_network(d, at_ours, f[0], &g);
    std::ostringstream note;
    char line[600];
    std::snprintf(line, sizeof line,
                  "**AC %s.** V1 = %g V DC with 1 V AC across the device (`TYPE_DYN` = 1, `RB` = 0.1 Ω, `TAU` = "
                  "10 ns, `C0_JNCT` = 30 pF, 23 °C); operating point %.6g V, %.6g A (ngspice %.6g A), junction "
                  "conductance %.4g S. ",
                  label.c_str(), bias, at_ours.v, at_ours.i, at_peer.i, g);
    note << line;
    note << "The two simulators stamp different networks: the device puts its diffusion capacitance TAU·I/Ut "
            "across half of RB plus 1/g and its junction capacitance C(V) across both pins; ngspice puts "
            "TT·gd and its depletion capacitance across the junction inside RS (and above FC·VJ its depletion "
            "law is a linear extension, where the device's approaches 2·C0). The device's AC stamp also leaves out the conductances of its leakage and of its 1e12 Ω shunt, which the DC point has and the peer carries; the closed form counts them on the peer's side. The admittance compared with the "
            "device's is ngspice's less the closed-form difference of the two networks, each evaluated at its "
            "own simulator's operating point; the last row compares the raw admittances at the lowest "
            "frequency. ";
    std::snprintf(line, sizeof line,
                  "Uncorrected, the largest differences over the sweep were %.3g %% in magnitude and %.3g° in phase.",
                  100.0 * raw_mag, raw_phase);
    note << line;
    report.notes.push_back(note.str());

    // The label becomes part of the file name, so each call needs its own label to get its own
    // picture.
    Plot plot{"ac_" + label + ".png", "AC admittance, " + label + " operating point (V1 = " + number(bias) + " V)",
              "f [Hz]", true, {}};
    // The middle curve is the one the rows are judged against; the raw ngspice curve shows how
    // much the correction moves.
    plot.panels.push_back({"|Y| [S]", true,
                           {{"ngspice", f, mag_peer, false},
                            {"ngspice less the network difference", f, mag_explained, false},
                            {"plug-in", f, mag_ours, true}}});
    plot.panels.push_back({"phase [deg]", false,
                           {{"ngspice", f, ph_peer, false},
                            {"ngspice less the network difference", f, ph_explained, false},
                            {"plug-in", f, ph_ours, true}}});
    report.plots.push_back(plot);
}

// Peak reverse current and recovered charge of the first negative lobe after
// the current has turned negative.

}  // namespace validate
