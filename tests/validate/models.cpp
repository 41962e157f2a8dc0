// validate: the device, its mapping onto ngspice's diode and the closed
// forms of the two models.
#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace validate {

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.12g", v);
    return text;
}

std::string device_line(const Device& d) {
    std::ostringstream s;
    s << "TYPE_DYN=" << d.type_dyn << " TYPE_THERM=" << d.type_therm << " TEMPAMB=" << number(d.tempamb)
      << " TEMP0=" << number(d.temp0) << " ISAT0=" << number(d.isat0) << " M=" << number(d.m)
      << " VGAP=" << number(d.vgap) << " RB=" << number(d.rb) << " L=0";
    s << " C0_JNCT=" << number(d.c0) << " VDIFF_JNCT=" << number(d.vdiff) << " ALPHA_JNCT=" << number(d.alpha)
      << " DELTA_JNCT=" << number(d.delta) << " TAU=" << number(d.tau);
    s << " C_THERM_J=" << number(d.c_therm_j) << " R_THERM_I=" << number(d.r_therm_i)
      << " C_THERM_I=" << number(d.c_therm_i) << " R_THERM_C=" << number(d.r_therm_c)
      << " C_THERM_AMB=" << number(d.c_therm_amb) << " ALPHA_CONV=" << number(d.alpha_conv)
      << " A_CONV=" << number(d.a_conv) << " G_COND_AMB=" << number(d.g_cond_amb) << " SIGMA_RAD=0";
    return s.str();
}


double thermal_resistance(const Device& d) {
    return d.r_therm_i + d.r_therm_c + 1.0 / (d.alpha_conv * d.a_conv + d.g_cond_amb);
}

Peer map_to_peer(const Device& d) {
    Peer p;
    p.is = d.isat0;
    // The device's thermal voltage is M T k/q with its own k/q; ngspice's is
    // N T k/q with its constants, so N carries the ratio.
    p.n = d.m * kModelKOverQ / kPeerKOverQ;
    // The device scales Is with (T/T0)^3, ngspice with (T/TNOM)^(XTI/N).
    p.xti = 3.0 * p.n;
    p.eg = d.vgap;
    p.rs = d.rb;
    p.tnom = d.temp0;
    p.temp = d.tempamb;
    if (d.type_dyn == 1) {
        // C0 (DELTA + (1 - DELTA) / (1 - v/VD)^ALPHA): a constant part beside
        // ngspice's depletion law.
        p.cjo = d.c0 * (1.0 - d.delta);
        p.vj = d.vdiff;
        p.mj = d.alpha;
        p.cfix = d.c0 * d.delta;
        p.tt = d.tau;
    }
    if (d.type_therm > 0) {
        p.thermal = true;
        p.rth0 = thermal_resistance(d);
        // ngspice has one heat capacity at the junction: the device's chain
        // coincides with it when the internal and case nodes hold none.
        if (d.type_therm == 2 && (d.c_therm_i != 0.0 || d.c_therm_amb != 0.0))
            throw std::runtime_error("a dynamic thermal case must hold its heat capacity at the junction only");
        p.cth0 = d.c_therm_j;
    }
    return p;
}

std::string model_card(const Peer& p) {
    std::ostringstream s;
    s << ".model DMOD D(IS=" << number(p.is) << " N=" << number(p.n) << " XTI=" << number(p.xti)
      << " EG=" << number(p.eg) << " RS=" << number(p.rs) << " TNOM=" << number(p.tnom) << "\n+ CJO="
      << number(p.cjo) << " VJ=" << number(p.vj) << " M=" << number(p.mj) << " TT=" << number(p.tt);
    if (p.thermal) s << " RTH0=" << number(p.rth0) << " CTH0=" << number(p.cth0);
    s << ")";
    return s.str();
}


// ---- Closed forms of the two models ----------------------------------------

// The device's saturation current and thermal voltage at t_c [C].
double model_saturation(const Device& d, double t_c) {
    const double t = t_c + kKelvin, t0 = d.temp0 + kKelvin;
    const double ut = d.m * t * kModelKOverQ, r = t / t0;
    return d.isat0 * r * r * r * std::exp(d.vgap / (ut + 1e-6) * (t - t0) / t0);
}
double model_thermal_voltage(const Device& d, double t_c) { return d.m * (t_c + kKelvin) * kModelKOverQ; }

// The current above which the device follows its logarithmic law: the
// positive root of 1e9 x = Ut ln(x/Is + 1), 0 when there is none.
double model_crossover(const Device& d, double t_c) {
    const double ut = model_thermal_voltage(d, t_c), is = model_saturation(d, t_c);
    if (ut / is <= kBlockingLine) return 0.0;
    auto f = [&](double x) { return kBlockingLine * x - ut * std::log(x / is + 1.0); };
    double lo = is * 1e-6, hi = 1.0;  // f(lo) < 0 < f(hi)
    for (int k = 0; k < 200; ++k) {
        const double mid = std::sqrt(lo * hi);
        (f(mid) < 0.0 ? lo : hi) = mid;
    }
    return hi;
}

// The device's junction capacitance law at v (the capacitance, not dq/dv).
double model_capacitance(const Device& d, double v) {
    if (d.delta >= 1.0) return d.c0;
    if (v <= 0.0) return d.c0 * (d.delta + (1.0 - d.delta) / std::pow(1.0 - v / d.vdiff, d.alpha));
    return d.c0 * (2.0 - std::exp(-v / (d.vdiff / (1.0 - d.delta) / d.alpha)));
}

// ngspice's saturation current at t_c [C] and its diode's current and
// conductance at the junction voltage vd.
double peer_saturation(const Peer& p, double t_c) {
    const double t = t_c + kKelvin, tn = p.tnom + kKelvin;
    return p.is * std::exp((t / tn - 1.0) * p.eg / (p.n * kPeerKOverQ * t) + p.xti / p.n * std::log(t / tn));
}
PeerJunction peer_junction(const Peer& p, double t_c, double vd) {
    const double is = peer_saturation(p, t_c), vte = p.n * kPeerKOverQ * (t_c + kKelvin);
    if (vd >= -3.0 * vte) {
        const double e = std::exp(vd / vte);
        return {is * (e - 1.0), is * e / vte};
    }
    double a = 3.0 * vte / (vd * kEuler);
    a = a * a * a;
    return {-is * (1.0 + a), is * 3.0 * a / vd};
}
// ngspice's depletion capacitance (dq/dv of its depletion charge).
double peer_depletion(const Peer& p, double vd) {
    if (vd < kPeerDepletionFc * p.vj) return p.cjo * std::pow(1.0 - vd / p.vj, -p.mj);
    const double f2 = std::pow(1.0 - kPeerDepletionFc, 1.0 + p.mj), f3 = 1.0 - kPeerDepletionFc * (1.0 + p.mj);
    return p.cjo / f2 * (f3 + p.mj * vd / p.vj);
}


std::map<std::string, std::string> values_for(const Device& d) {
    const Peer p = map_to_peer(d);
    return {{"DEVICE", device_line(d)},
            {"MODEL", model_card(p)},
            {"TEMP", number(p.temp)},
            {"TNOM", number(p.tnom)},
            // The leakage element of the peer, at the ambient temperature.
            {"IS_T", number(peer_saturation(p, p.temp))},
            {"CFIX", number(p.cfix > 0.0 ? p.cfix : 1e-30)}};
}

}  // namespace validate
