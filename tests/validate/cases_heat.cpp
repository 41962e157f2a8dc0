// validate: static and dynamic self-heating.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {

// Compares the steady and the transient self-heating of the plug-in with ngspice's, on one test
// device whose heat path reduces to a single resistance and a single capacity. Both cases fill
// their netlists from that device, run hostsim and then ngspice, and turn the results into
// currents and junction rises for the report's rows, notes and plots. The resistance sums to 1e-6
// + 1 + 1/(0.01·10 + 0) = 11.000001 K/W. write_document builds its thermal mapping entries from
// the same device, so a change here also changes that table.
Device thermal_device(int type_therm) {
    Device d;
    d.type_therm = type_therm;
    d.rb = 0.02;
    // One heat capacity, at the junction; the chain to ambient 11 K/W.
    d.c_therm_j = 10e-3;
    d.c_therm_i = 0.0;
    d.c_therm_amb = 0.0;
    d.r_therm_i = 1e-6;
    d.r_therm_c = 1.0;
    d.alpha_conv = 10e-3;
    d.a_conv = 10.0;
    d.g_cond_amb = 0.0;
    return d;
}

void static_heating(Runner& run, Report& report) {
    const Device d = thermal_device(1);
    const auto ours = run.hostsim("heat_static", values_for(d)).at("dc");
    const auto peer = run.ngspice("heat_static", values_for(d), {"dc.out"}).at("dc.out");
    const std::vector<double> v = ours.column("V1"), i_ours = negated(ours.column("I(V1)"));
    std::vector<double> rise_ours = ours.column("D1:TEMP_JNCT");
    // hostsim gives an absolute junction temperature while ngspice's column is already a rise, so
    // the ambient comes off this side alone.
    for (double& x : rise_ours) x -= d.tempamb;
    const std::vector<double> i_peer = negated(peer.column(1)), rise_peer = peer.column(2);
    // Points are paired by index, without interpolation, so sweeps of unequal length cannot be
    // compared and end the run.
    if (i_peer.size() != v.size()) throw std::runtime_error("self-heating sweeps of different lengths");
    // Points that heat the junction by at least 0.1 K.
    std::vector<double> x, ia, ib, ta, tb;
    for (std::size_t k = 0; k < v.size(); ++k) {
        // ngspice's rise alone decides. At the 0.1 K limit the 1 % tolerance allows 1 mK; nearer
        // to zero it would shrink to almost nothing.
        if (rise_peer[k] < 0.1) continue;
        x.push_back(v[k]);
        ia.push_back(i_peer[k]);
        ib.push_back(i_ours[k]);
        ta.push_back(rise_peer[k]);
        tb.push_back(rise_ours[k]);
    }
    const std::string group = "Static self-heating";
    report.rows.push_back(worst_relative(group, "I", "A", "V1 [V]", x, ia, ib, 0.01));
    report.rows.push_back(worst_relative(group, "junction temperature rise", "K", "V1 [V]", x, ta, tb, 0.01));
    std::ostringstream note;
    char line[700];
    // Seven significant digits print 11.000001 K/W as 11. The highest rise quoted is the sweep's
    // last point, which relies on the heating growing along the sweep.
    std::snprintf(line, sizeof line,
                  "**Static self-heating.** V1 through 0.5 Ω, `TYPE_THERM` = 1, `RB` = 20 mΩ, `SIGMA_RAD` = 0; the "
                  "chain `R_THERM_I` + `R_THERM_C` + 1/(`ALPHA_CONV`·`A_CONV` + `G_COND_AMB`) = %.7g K/W is "
                  "ngspice's RTH0 (its self-heating, `thermal` with a temperature node). Both count the power "
                  "of the series resistance with that of the junction. Compared: the %zu points that heat the "
                  "junction by 0.1 K or more, up to %.4g K.",
                  thermal_resistance(d), x.size(), rise_ours.back());
    note << line;
    report.notes.push_back(note.str());
    Plot plot{"heat_static.png", "Static self-heating: V1 through 0.5 Ohm, 11 K/W", "V1 [V]", false, {}};
    // The curves take the whole sweep, with the cool points that the rows leave out. The closing
    // flag is false for ngspice's line and true for the plug-in's points.
    plot.panels.push_back({"I [A]", false, {{"ngspice", v, i_peer, false}, {"plug-in", v, i_ours, true}}});
    plot.panels.push_back({"junction rise [K]", false, {{"ngspice", v, rise_peer, false}, {"plug-in", v, rise_ours, true}}});
    report.plots.push_back(plot);
}

// Unlike the static sweep, the two runs need not share their time points, so ngspice's curves are
// interpolated at the plug-in's times before the values are paired.
void dynamic_heating(Runner& run, Report& report) {
    const Device d = thermal_device(2);
    // 11.000001 K/W times 10 mWs/K gives about 0.11 s.
    const double tau = thermal_resistance(d) * d.c_therm_j;
    const auto ours = run.hostsim("heat_dynamic", values_for(d)).at("tran");
    const auto peer = run.ngspice("heat_dynamic", values_for(d), {"tran.out"}).at("tran.out");
    const std::vector<double> t = ours.column("time"), i_ours = negated(ours.column("I(V1)"));
    std::vector<double> rise_ours = ours.column("D1:TEMP_JNCT");
    for (double& x : rise_ours) x -= d.tempamb;
    const std::vector<double> t_peer = peer.column(0), i_peer = negated(peer.column(1)), rise_peer = peer.column(2);
    std::vector<double> x, ia, ib, ta, tb;
    for (std::size_t k = 0; k < t.size(); ++k) {
        // The cut falls at about 0.011 s, after V1's 1 ms ramp, and drops the first moments, where
        // a small rise would inflate a relative difference.
        if (t[k] < 0.1 * tau) continue;
        x.push_back(t[k]);
        ia.push_back(interpolate(t_peer, i_peer, t[k]));
        ib.push_back(i_ours[k]);
        ta.push_back(interpolate(t_peer, rise_peer, t[k]));
        tb.push_back(rise_ours[k]);
    }
    const std::string group = "Dynamic self-heating";
    report.rows.push_back(worst_relative(group, "I(t)", "A", "t [s]", x, ia, ib, 0.01));
    report.rows.push_back(worst_relative(group, "junction temperature rise (t)", "K", "t [s]", x, ta, tb, 0.01));
    // The value is taken at the plug-in's last time point, but the 0.6 s in the label is fixed
    // text: a different run length needs both changed.
    report.rows.push_back(relative_row(group, "junction temperature rise at the end, 0.6 s", "K",
                                       interpolate(t_peer, rise_peer, t.back()), rise_ours.back(), 0.01));
    std::ostringstream note;
    char line[600];
    std::snprintf(line, sizeof line,
                  "**Dynamic self-heating.** V1 steps to 4 V in 1 ms through 0.5 Ω, `TYPE_THERM` = 2 (electrically "
                  "static), the heat capacity `C_THERM_J` = 10 mWs/K at the junction and none at the internal and "
                  "case nodes, so that the chain is ngspice's single RTH0 = %.7g K/W with CTH0 = 10 mWs/K "
                  "(τ = %.4g s). Compared from 0.1 τ on, the peer interpolated at the plug-in's %zu time points.",
                  thermal_resistance(d), tau, x.size());
    note << line;
    report.notes.push_back(note.str());
    Plot plot{"heat_dynamic.png", "Dynamic self-heating: a 4 V step through 0.5 Ohm", "t [s]", false, {}};
    plot.panels.push_back({"I [A]", false, {{"ngspice", t_peer, i_peer, false}, {"plug-in", t, i_ours, true}}});
    plot.panels.push_back({"junction rise [K]", false, {{"ngspice", t_peer, rise_peer, false}, {"plug-in", t, rise_ours, true}}});
    report.plots.push_back(plot);
}


}  // namespace validate
