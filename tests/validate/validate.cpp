// validate: the device plug-in, run in hostsim, against ngspice's diode on
// the same circuits, where the physics of the two coincide.
//
// Each case fills a pair of netlists from tests/validate/netlists (one for
// hostsim, run in this process through the engine, one for ngspice, run as a
// subprocess in a private temporary folder) with the device's parameters and
// their mapping onto ngspice's diode, and compares what the two computed.
// The report (a Markdown table of every case, with PNG overlays) goes into
// the folder given with --docs.  The exit status is 0 when every case is
// within its tolerance, 1 when one is not, 2 when a run failed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/netlist.h"
#include "engine/plugin.h"

namespace {

namespace fs = std::filesystem;
using Complex = std::complex<double>;

// ---- Constants of the two models ------------------------------------------

constexpr double kModelKOverQ = 8.616e-5;                           // V/K, the plug-in's
// The quotient is about 8.61733e-5, some 0.015 % above the plug-in's constant. map_to_peer puts
// the ratio of the two into N; without it the exponentials of the two diode laws would drift apart
// as the voltage rises.
constexpr double kPeerKOverQ = 1.38064852e-23 / 1.6021766208e-19;  // V/K, ngspice's
constexpr double kKelvin = 273.15;
constexpr double kBlockingLine = 1e9;  // Ohm, the plug-in's line below the crossover
constexpr double kShunt = 1e12;        // Ohm, the plug-in's shunt across its inner node and cathode
// model_card writes no FC, so this number has to equal the simulator's default. It fixes where
// peer_depletion turns to its linear branch: at 0.3 V for VJ = 0.6 V.
constexpr double kPeerDepletionFc = 0.5;  // ngspice's FC, left at its default
constexpr double kPi = 3.14159265358979323846;
constexpr double kEuler = 2.718281828459045;

// ---- The device and its mapping onto ngspice's diode -----------------------

// The plug-in's parameters that the cases set.  Every one is written on the
// device line, so that a case does not depend on the schema's defaults.
struct Device {
    // With 1, map_to_peer gives the peer its depletion, diffusion and constant capacitances; with
    // 0 they stay zero and the peer is purely resistive.
    int type_dyn = 0;
    // 0 is isothermal, 1 heats the junction statically and 2 adds the heat capacity. Any value
    // above 0 gives the peer a thermal resistance.
    int type_therm = 0;
    // Both in degrees Celsius; the closed forms add kKelvin themselves. At tempamb equal to temp0
    // the saturation current is exactly isat0.
    double tempamb = 23.0, temp0 = 23.0;
    double isat0 = 1e-14, m = 1.35, vgap = 1.1, rb = 0.1;
    double c0 = 30e-12, vdiff = 0.6, alpha = 0.5, delta = 0.5, tau = 10e-9;
    // Resistances in K/W, capacities in Ws/K. With these defaults a device of type_therm = 2 is
    // refused by map_to_peer, because c_therm_i and c_therm_amb are not zero; thermal_device
    // clears them.
    double c_therm_j = 1e-3, r_therm_i = 1e-6, c_therm_i = 10e-3, r_therm_c = 1.0, c_therm_amb = 0.1;
    double alpha_conv = 10e-3, a_conv = 10.0, g_cond_amb = 0.0;
};

// Twelve significant digits, so the mapping onto the peer loses nothing that the tolerances could
// notice. 30e-12 becomes "3e-11", which needs no unit suffix in a netlist.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.12g", v);
    return text;
}

// Gives the parameter text that stands for {{DEVICE}} in the templates. L and SIGMA_RAD are fixed
// at zero because the peer has no counterpart: its diode has no stray inductance, and its single
// thermal resistance cannot follow a radiation term.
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

// ngspice's diode with the device's physics.
struct Peer {
    double is = 0, n = 0, xti = 0, eg = 0, rs = 0, tnom = 0, temp = 0;
    // The values of vj and mj matter only beside a nonzero cjo; they are kept away from zero
    // because peer_depletion divides by vj whether or not there is a charge.
    double cjo = 0, vj = 1, mj = 0.5, tt = 0, cfix = 0;  // charges only with TYPE_DYN = 1
    bool thermal = false;
    double rth0 = 0, cth0 = 0;
};

// The device's thermal resistance from junction to ambient with radiation
// off: the chain R_THERM_I, R_THERM_C and the case's conductance to ambient.
double thermal_resistance(const Device& d) {
    // With the default values this is 1e-6 + 1 + 1 / (0.01 * 10) = 11.000001 K/W. Convection and
    // conduction to ambient are parallel paths, so their conductances are added before the
    // inversion; they must not both be zero.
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
    // ngspice divides EG by N T k/q, which the choice of N makes equal to the device's Ut. The two
    // exponents then agree except for the 1e-6 V that the device adds to Ut.
    p.eg = d.vgap;
    p.rs = d.rb;
    p.tnom = d.temp0;
    // The peer's closed forms in values_for and peer_network are evaluated at this temperature, so
    // it has to be the ambient of the device.
    p.temp = d.tempamb;
    if (d.type_dyn == 1) {
        // C0 (DELTA + (1 - DELTA) / (1 - v/VD)^ALPHA): a constant part beside
        // ngspice's depletion law.
        p.cjo = d.c0 * (1.0 - d.delta);
        p.vj = d.vdiff;
        p.mj = d.alpha;
        // The constant part becomes a separate capacitor across the peer, because the diode model
        // is given the depletion part alone. With 30 pF and delta = 0.5 each part is 15 pF, and
        // together they give back 30 pF at 0 V.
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
        // The static case carries the capacity along too. It does no harm there, since a heat
        // capacity takes no heat flow at a DC solution.
        p.cth0 = d.c_therm_j;
    }
    return p;
}

// Writes the .model line for {{MODEL}}; the plus sign at the start of the second line continues
// the card. The thermal parameters appear only for a heated device, and cfix is left out because
// it belongs to a capacitor of its own.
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
    // The factor r cubed is the (T/T0)^3 law. The 1e-6 is in volts and sits beside Ut; it is what
    // keeps this current from matching peer_saturation exactly away from T0. At T = T0 the
    // exponent is zero and the result is isat0.
    return d.isat0 * r * r * r * std::exp(d.vgap / (ut + 1e-6) * (t - t0) / t0);
}
double model_thermal_voltage(const Device& d, double t_c) { return d.m * (t_c + kKelvin) * kModelKOverQ; }

// The current above which the device follows its logarithmic law: the
// positive root of 1e9 x = Ut ln(x/Is + 1), 0 when there is none.
double model_crossover(const Device& d, double t_c) {
    const double ut = model_thermal_voltage(d, t_c), is = model_saturation(d, t_c);
    // The logarithm has slope Ut/Is at the origin and flattens from there. Unless that slope is
    // steeper than the 1e9 Ohm line, the line lies above the curve for every positive current and
    // there is no root to bracket.
    if (ut / is <= kBlockingLine) return 0.0;
    auto f = [&](double x) { return kBlockingLine * x - ut * std::log(x / is + 1.0); };
    double lo = is * 1e-6, hi = 1.0;  // f(lo) < 0 < f(hi)
    for (int k = 0; k < 200; ++k) {
        // The geometric mean halves the bracket in decades, which suits a root that lies far below
        // 1 A. With Is = 1e-14 A the bracket starts as 1e-20 to 1, and the first midpoint is
        // 1e-10. For the default device at 23 °C the root is near 0.36 nA.
        const double mid = std::sqrt(lo * hi);
        (f(mid) < 0.0 ? lo : hi) = mid;
    }
    // After 200 halvings the bracket has shrunk to rounding error, so either end would serve as
    // the root.
    return hi;
}

// The device's junction capacitance law at v (the capacitance, not dq/dv).
double model_capacitance(const Device& d, double v) {
    // There is no voltage-dependent part at delta = 1, and the forward branch below would divide
    // by 1 - delta.
    if (d.delta >= 1.0) return d.c0;
    // For the default device at -10 V this is 30 pF * (0.5 + 0.5 / sqrt(17.67)), about 18.6 pF.
    if (v <= 0.0) return d.c0 * (d.delta + (1.0 - d.delta) / std::pow(1.0 - v / d.vdiff, d.alpha));
    // The forward branch starts at c0 with the slope c0 (1 - delta) alpha / vdiff, the same as the
    // reverse branch has at 0 V, and levels off at 2 c0. It avoids the pole that the depletion law
    // has at v = vdiff.
    return d.c0 * (2.0 - std::exp(-v / (d.vdiff / (1.0 - d.delta) / d.alpha)));
}

// ngspice's saturation current at t_c [C] and its diode's current and
// conductance at the junction voltage vd.
double peer_saturation(const Peer& p, double t_c) {
    const double t = t_c + kKelvin, tn = p.tnom + kKelvin;
    // Both temperature terms are gathered in one exponent. Since map_to_peer sets XTI to 3 N, the
    // factor in front of the logarithm is 3, which is the device's cubic law. At t_c = tnom the
    // result is IS.
    return p.is * std::exp((t / tn - 1.0) * p.eg / (p.n * kPeerKOverQ * t) + p.xti / p.n * std::log(t / tn));
}
struct PeerJunction {
    double current, conductance;
};
// Gives the current of the diode's junction and its derivative, without RS and without the
// elements that the peer netlist puts beside the diode. The voltage vd must therefore be the
// junction's, with the drop over RS already taken off.
PeerJunction peer_junction(const Peer& p, double t_c, double vd) {
    const double is = peer_saturation(p, t_c), vte = p.n * kPeerKOverQ * (t_c + kKelvin);
    // The exponential law holds down to three thermal voltages in reverse; the cubic branch takes
    // over below. At the seam both give a current of -Is (1 - e^-3), about -0.95 Is, and the same
    // conductance.
    if (vd >= -3.0 * vte) {
        const double e = std::exp(vd / vte);
        return {is * (e - 1.0), is * e / vte};
    }
    // Here vd is negative, so a is negative as well: -0.05 at the seam, tending to zero further
    // down, where the current settles at -Is. The conductance is is 3 a / vd, a quotient of two
    // negative numbers, and so stays positive.
    double a = 3.0 * vte / (vd * kEuler);
    a = a * a * a;
    return {-is * (1.0 + a), is * 3.0 * a / vd};
}
// ngspice's depletion capacitance (dq/dv of its depletion charge).
double peer_depletion(const Peer& p, double vd) {
    if (vd < kPeerDepletionFc * p.vj) return p.cjo * std::pow(1.0 - vd / p.vj, -p.mj);
    // f2 and f3 make the linear extension meet the depletion law in value and slope. With FC = 0.5
    // and M = 0.5, f2 is 0.3536 and f3 is 0.25; at vd = 0.5 VJ this gives 0.5 / 0.3536 = 1.414
    // times CJO, the same as 0.5^-0.5.
    const double f2 = std::pow(1.0 - kPeerDepletionFc, 1.0 + p.mj), f3 = 1.0 - kPeerDepletionFc * (1.0 + p.mj);
    return p.cjo / f2 * (f3 + p.mj * vd / p.vj);
}

// ---- Running the two simulators ---------------------------------------------

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

    // The first match wins. The two columns that ngspice writes for a complex vector share one
    // name, so the imaginary one cannot be reached this way; ac_case reads them by number.
    std::size_t index(const std::string& name) const {
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (columns[k] == name) return k;
        throw std::runtime_error("no column " + name);
    }
    std::vector<double> column(std::size_t k) const {
        std::vector<double> v;
        // The checked access throws for a row shorter than k + 1, so a bad column number ends the
        // run with status 2 instead of giving garbage to compare.
        for (const auto& r : rows) v.push_back(r.at(k));
        return v;
    }
    std::vector<double> column(const std::string& name) const { return column(index(name)); }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces every {{KEY}} of the template; a key without a value is an error.
std::string fill(std::string text, const std::map<std::string, std::string>& values, const std::string& name) {
    // Works from left to right on a copy of the template. A key that occurs several times is
    // replaced at each place, and a value that no key asks for is ignored, which lets one map
    // serve both templates of a case.
    for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at)) {
        const std::size_t end = text.find("}}", at);
        if (end == std::string::npos) throw std::runtime_error(name + ": an unclosed {{");
        const std::string key = text.substr(at + 2, end - at - 2);
        const auto value = values.find(key);
        if (value == values.end()) throw std::runtime_error(name + ": no value for {{" + key + "}}");
        text.replace(at, end + 2 - at, value->second);
        // Going on behind the value means that inserted text is not scanned again; a value holding
        // its own key would otherwise be expanded without end.
        at += value->second.size();
    }
    return text;
}

// Holds what the runs share: the template folder, the plug-in, the working folder and a run
// counter. The working folder belongs to the caller, which must keep it in place while this object
// is in use.
class Runner {
public:
    Runner(fs::path netlists, const std::string& plugin, fs::path work)
        : netlists_(std::move(netlists)), plugin_(plugin), work_(std::move(work)) {}

    // The netlist `name`.cir filled with `values`, through hostsim: one table per analysis.
    std::map<std::string, Table> hostsim(const std::string& name, const std::map<std::string, std::string>& values) {
        const std::string text = fill(read_text(netlists_ / (name + ".cir")), values, name + ".cir");
        const hostsim::Netlist netlist = hostsim::parse_netlist(text, name + ".cir");
        hostsim::Circuit circuit(netlist, &plugin_);
        hostsim::RunOptions options;
        // ac_case looks up the columns re(I(V1)) and im(I(V1)), so the results have to come as
        // real and imaginary parts rather than magnitude and phase.
        options.ac_format = hostsim::RunOptions::AcFormat::Cartesian;
        std::map<std::string, Table> tables;
        for (const hostsim::Analysis& a : netlist.analyses) {
            hostsim::ResultTable r = hostsim::run_analysis(circuit, a, options);
            // One circuit serves the analyses in netlist order, and each result is stored under
            // its analysis name. The AC case relies on this to get both "op" and "ac" from a
            // single run.
            tables[r.analysis] = Table{r.columns, r.rows};
        }
        return tables;
    }

    // The netlist `name`.peer.cir filled with `values` through ngspice in a
    // folder of its own; the tables of the files it wrote, by file name.
    std::map<std::string, Table> ngspice(const std::string& name, std::map<std::string, std::string> values,
                                         const std::vector<std::string>& outputs) {
        // The counter keeps the folders apart, since forward and reverse sweeps run the same
        // netlist once per temperature: peer-1-forward, peer-2-forward and so on. A leftover
        // output of an earlier run can therefore not be taken for a new one.
        const fs::path folder = work_ / ("peer-" + std::to_string(++runs_) + "-" + name);
        fs::create_directories(folder);
        // The map was passed by value, so the caller's copy does not gain this key. The template
        // can use it to name the folder for its output files.
        values["DIR"] = folder.string();
        const fs::path netlist = folder / "peer.cir", log = folder / "peer.log";
        // The stream is a temporary, closed at the end of this statement; ngspice, started below,
        // then finds the complete netlist. An unknown key throws out of fill before the simulator
        // is started.
        std::ofstream(netlist) << fill(read_text(netlists_ / (name + ".peer.cir")), values, name + ".peer.cir");
        const std::string command = "cd '" + folder.string() + "' && ngspice -b peer.cir >peer.log 2>&1";
        // ngspice -b exits with 1 after a control section even when it ran;
        // what counts is the files it wrote.
        static_cast<void>(std::system(command.c_str()));
        std::map<std::string, Table> tables;
        for (const std::string& out : outputs) {
            Table t = read_wrdata(folder / out);
            if (t.rows.empty())
                throw std::runtime_error("ngspice wrote no " + out + " for " + name + " (see " + log.string() +
                                         " with --keep)");
            tables[out] = std::move(t);
        }
        return tables;
    }

private:
    // wrdata with wr_singlescale and wr_vecnames: a row of names, then rows
    // of numbers (a complex vector has two columns of one name).
    static Table read_wrdata(const fs::path& file) {
        Table t;
        std::ifstream in(file);
        std::string line;
        // A file that ngspice did not write looks the same as an empty one: a table without rows.
        // ngspice() above turns both into an error.
        if (!std::getline(in, line)) return t;
        std::istringstream names(line);
        for (std::string n; names >> n;) t.columns.push_back(n);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<double> row;
            for (double v; fields >> v;) row.push_back(v);
            // A line counts only with one number for each name. Parsing stops at the first text
            // that is not a number, so a damaged line comes out short and is dropped.
            if (row.size() == t.columns.size()) t.rows.push_back(row);
        }
        return t;
    }

    fs::path netlists_;
    hostsim::PluginLibrary plugin_;
    fs::path work_;
    int runs_ = 0;
};

// Linear interpolation of (x, y) at u; x ascending.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double u) {
    // Finds the first x that is not below u. At or before the first point and beyond the last the
    // end values are returned, so there is no extrapolation. Both vectors must be filled and of
    // equal length.
    const auto it = std::lower_bound(x.begin(), x.end(), u);
    if (it == x.begin()) return y.front();
    if (it == x.end()) return y.back();
    const std::size_t k = static_cast<std::size_t>(it - x.begin());
    const double x0 = x[k - 1], x1 = x[k];
    return x1 > x0 ? y[k - 1] + (y[k] - y[k - 1]) * (u - x0) / (x1 - x0) : y[k];
}

// ---- The report -------------------------------------------------------------

enum class Measure { Relative, Degrees };

// One line of the comparison table. Both values are kept in the unit given, while difference and
// tolerance share the scale that measure names: a fraction for Relative, degrees for Degrees.
struct Row {
    std::string group;
    std::string quantity;
    std::string unit;
    double peer = 0, ours = 0;
    Measure measure = Measure::Relative;
    double difference = 0;  // relative, or degrees
    double tolerance = 0;
    // An infinite or NaN difference fails, which is what a peer value of zero leads to. A
    // difference exactly on the tolerance passes.
    bool pass() const { return std::isfinite(difference) && difference <= tolerance; }
};

Row relative_row(std::string group, std::string quantity, std::string unit, double peer, double ours, double tol) {
    Row r{std::move(group), std::move(quantity), std::move(unit), peer, ours, Measure::Relative, 0.0, tol};
    // Divides by the peer's magnitude, so the peer is the reference and the sign of the quantity
    // does not matter: -1.01 against -1 gives 0.01.
    r.difference = std::fabs(ours - peer) / std::fabs(peer);
    return r;
}

// The worst of a sweep compared point by point: the row of its largest relative difference.
Row worst_relative(const std::string& group, const std::string& what, const std::string& unit,
                   const std::string& abscissa, const std::vector<double>& x, const std::vector<double>& peer,
                   const std::vector<double>& ours, double tol) {
    // A case may filter out points before it calls this, so an empty set is possible. It has to
    // stop the run, since without points nothing has been shown to agree.
    if (x.empty()) throw std::runtime_error(group + ": no point to compare");
    std::size_t worst = 0;
    double largest = -1.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double d = std::fabs(ours[k] - peer[k]) / std::fabs(peer[k]);
        if (!(d <= largest)) {
            largest = d;
            worst = k;
        }
    }
    char q[256];
    std::snprintf(q, sizeof q, "%s, worst of %zu points (%s = %.4g)", what.c_str(), x.size(), abscissa.c_str(), x[worst]);
    // Hands over the two values at the worst point, from which relative_row computes the same
    // difference again. The row thus shows the values that decided it.
    return relative_row(group, q, unit, peer[worst], ours[worst], tol);
}

std::string engineering(double v, const std::string& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g%s%s", v, unit.empty() ? "" : " ", unit.c_str());
    return text;
}

std::string difference_text(const Row& r) {
    char text[64];
    if (r.measure == Measure::Degrees)
        std::snprintf(text, sizeof text, "%.3g°", r.difference);
    else
        std::snprintf(text, sizeof text, "%.3g %%", 100.0 * r.difference);
    return text;
}
std::string tolerance_text(const Row& r) {
    char text[64];
    if (r.measure == Measure::Degrees)
        std::snprintf(text, sizeof text, "%.3g°", r.tolerance);
    else
        std::snprintf(text, sizeof text, "%.3g %%", 100.0 * r.tolerance);
    return text;
}

// ---- Plots ------------------------------------------------------------------

struct Series {
    std::string title;
    // The two vectors run in parallel. draw steps through the length of x, so y must be at least
    // as long.
    std::vector<double> x, y;
    bool points = false;  // points (the plug-in) or a line (ngspice)
};
struct Panel {
    std::string ylabel;
    bool logy = false;
    std::vector<Series> series;
};
struct Plot {
    // Also names the working files, which add .dat and .gp to it, and the image link in the
    // document. Two plots with the same name would overwrite each other.
    std::string file;  // PNG name inside docs/validation
    std::string title;
    std::string xlabel;
    bool logx = false;
    std::vector<Panel> panels;
};

// A table cell's text: a bar would end the cell.
std::string cell(const std::string& s) {
    std::string c;
    for (char ch : s) {
        // The quantity "|Y|, worst of ..." of the AC case is the reason: it becomes "\|Y\|, worst
        // of ..." and stays in one cell.
        if (ch == '|') c += '\\';
        c += ch;
    }
    return c;
}

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        // The backslash must be escaped as well as the quote, because gnuplot interprets backslash
        // sequences inside double quotes.
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Collects the data and the commands in one pass over the panels, so that the order of the data
// sets matches the index numbers in the commands. gnuplot starts after both files are complete,
// and its output goes to a log beside the script.
void draw(const Plot& plot, const fs::path& folder, const fs::path& work) {
    const fs::path data = work / (plot.file + ".dat"), script = work / (plot.file + ".gp");
    std::ofstream out(data);
    out.precision(12);
    int block = 0;
    std::ostringstream commands;
    // The height grows with the panels, 330 pixels for each and 60 for the title: two panels give
    // 720.
    commands << "set terminal pngcairo size 1000," << 330 * plot.panels.size() + 60 << " noenhanced font \",10\"\n"
             << "set output " << quoted((folder / plot.file).string()) << "\n"
             << "set multiplot layout " << plot.panels.size() << ",1 title " << quoted(plot.title) << "\n"
             << "set grid\nset key outside right\n" << (plot.logx ? "set logscale x\n" : "unset logscale x\n");
    for (const Panel& panel : plot.panels) {
        // gnuplot keeps its settings from one plot of a multiplot to the next, so both the
        // logarithmic scale and the x label are set or cleared again for each panel. Only the last
        // panel shows the x label.
        commands << (panel.logy ? "set logscale y\n" : "unset logscale y\n") << "set ylabel " << quoted(panel.ylabel)
                 << "\nset xlabel " << quoted(&panel == &plot.panels.back() ? plot.xlabel : "") << "\nplot ";
        for (std::size_t k = 0; k < panel.series.size(); ++k) {
            const Series& s = panel.series[k];
            for (std::size_t i = 0; i < s.x.size(); ++i) out << s.x[i] << " " << s.y[i] << "\n";
            // Two blank lines separate data sets in gnuplot. The counter block is not reset
            // between panels, because the index counts through the whole file.
            out << "\n\n";
            commands << (k ? ", " : "") << quoted(data.string()) << " index " << block++ << " using 1:2 "
                     << (s.points ? "with points pt 6 ps 0.6" : "with lines lw 2") << " title " << quoted(s.title);
        }
        commands << "\n";
    }
    commands << "unset multiplot\n";
    // Closing flushes the data, which gnuplot reads from its own process. Without it the last
    // points could be missing from the picture.
    out.close();
    std::ofstream(script) << commands.str();
    const std::string command = "gnuplot '" + script.string() + "' >'" + script.string() + ".log' 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("gnuplot failed on " + script.string());
}

// ---- The cases --------------------------------------------------------------

struct Report {
    // The cases append to this in the order main calls them, and main and write_document read it
    // afterwards. A failed comparison is just a row that does not pass; it does not stop the later
    // cases.
    std::vector<Row> rows;
    std::vector<Plot> plots;
    std::vector<std::string> notes;  // Markdown paragraphs, one per case
};

// Both templates of a case are filled from this one map, so the device and its peer cannot get
// different parameters. A zero cfix is written as 1e-30 F, which leaves the peer's capacitor in
// the netlist with a negligible charge.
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

// The cases use it to turn the current of a voltage source, counted into its positive terminal,
// into the current that the source delivers to the device.
std::vector<double> negated(std::vector<double> v) {
    for (double& x : v) x = -x;
    return v;
}
std::vector<double> absolute(std::vector<double> v) {
    for (double& x : v) x = std::fabs(x);
    return v;
}

// Degrees Celsius. The middle value equals the default temp0, where the two saturation laws
// coincide; the others test their temperature dependence. The notes compare with the first entry
// to decide where a separator is needed, so the values must be distinct.
const double kTemperatures[] = {-25.0, 23.0, 125.0};

// Runs both simulators once per temperature, drops the points below the device's crossover and
// reports the largest relative difference of the rest. The plots still show the full sweeps,
// including the points left out of the comparison.
void forward_sweeps(Runner& run, Report& report) {
    Plot plot{"dc_forward.png", "Forward sweeps: V1 through 1 Ohm, current of the device", "V1 [V]", false, {}};
    Panel panel{"I [A]", true, {}};
    std::ostringstream note;
    note << "**DC forward.** V1 drives the device through 1 Ω; `RB` = 0.1 Ω, `TEMP0` = 23 °C, isothermal. "
            "ngspice gets the device's leakage Is(T)·tanh(V) as a B-source and its shunt of 1e12 Ω as a resistor. The points compared are those whose "
            "current lies above the device's crossover current at that temperature (below it the device follows "
            "its 1e9 Ω line instead of the diode law):";
    for (double t : kTemperatures) {
        // A new device for each temperature, so that tempamb is the only parameter that changes
        // while temp0 stays the reference.
        Device d;
        d.tempamb = t;
        const auto ours = run.hostsim("forward", values_for(d)).at("dc");
        const auto peer = run.ngspice("forward", values_for(d), {"dc.out"}).at("dc.out");
        // The hostsim columns are found by name. In ngspice's file column 0 is the sweep variable
        // and column 1 the first vector written, so the order of the output statement in the peer
        // netlist matters here.
        const std::vector<double> v = ours.column("V1"), i_ours = negated(ours.column("I(V1)")),
                                  i_peer = negated(peer.column(1));
        if (i_peer.size() != v.size()) throw std::runtime_error("forward sweeps of different lengths");
        const double crossover = model_crossover(d, t);
        std::vector<double> x, a, b;
        for (std::size_t k = 0; k < v.size(); ++k) {
            // The comparison goes index by index, so the two sweeps must have the same grid. The
            // current is exponential in the voltage, and a shifted grid would show up as a
            // difference of the models.
            if (std::fabs(peer.rows[k][0] - v[k]) > 1e-9) throw std::runtime_error("forward sweeps not aligned");
            // Tested on the plug-in's own current, because it is the device that changes its law
            // there. At 23 °C the limit is about 0.36 nA.
            if (i_ours[k] <= crossover) continue;
            x.push_back(v[k]);
            a.push_back(i_peer[k]);
            b.push_back(i_ours[k]);
        }
        char group[64];
        std::snprintf(group, sizeof group, "DC forward, %g °C", t);
        report.rows.push_back(worst_relative(group, "I", "A", "V1 [V]", x, a, b, 0.005));
        char line[160];
        std::snprintf(line, sizeof line, "%s %g °C: crossover %.3g A, %zu of %zu points, the two laws' Is(T) %.2g relative apart",
                      t == kTemperatures[0] ? "" : ";", t, crossover, x.size(), v.size(),
                      model_saturation(d, t) / peer_saturation(map_to_peer(d), t) - 1.0);
        note << line;
        // The axis is logarithmic and takes positive values only, hence the magnitudes.
        panel.series.push_back({"ngspice " + number(t) + " C", v, absolute(i_peer), false});
        panel.series.push_back({"plug-in " + number(t) + " C", v, absolute(i_ours), true});
    }
    note << " (the 1 µV beside Ut in the device's law).";
    report.notes.push_back(note.str());
    plot.panels.push_back(panel);
    report.plots.push_back(plot);
}

// Same course as the forward sweeps, with one addition: the reverse current of ngspice's own diode
// is computed in closed form and taken off before the comparison. The uncorrected difference is
// still tracked and printed in the note.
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
        // Largest difference before the correction, kept for the note alone; it does not decide
        // whether the case passes.
        double raw_worst = 0.0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            // V(a) is -V1, and the current passes the external 1 Ohm and RS on its way to the
            // junction. In reverse the current is negative, so the junction sits slightly above
            // -V1: at 10 V and -10 nA by about 11 nV.
            const double vd = -v[k] - i_peer[k] * (1.0 + p.rs);  // the junction's voltage in ngspice
            const double own = peer_junction(p, t, vd).current;
            // own is negative in reverse, so subtracting it brings the current towards zero, to
            // what the resistors and the leakage source carry.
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
        panel.series.push_back({"ngspice " + number(t) + " C", v, negated(i_peer), false});
        // The corrected curve is drawn beside the raw one, so the picture shows how much the
        // correction accounts for.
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
    double v = 0, i = 0;  // device voltage and current of the operating point
};

// The device's AC network: half of RB from ANODE to the inner node, the other
// half in series with 1/g, both parallel to the diffusion capacitance, on to
// CATHODE; the junction capacitance C(V) across the pins.
Complex model_network(const Device& d, const AcPoint& op, double f, double* g_out = nullptr) {
    // Derives the small-signal elements from the operating point alone, then joins them as
    // described above. The optional g_out passes the junction conductance back for the note in
    // ac_case.
    const double t = d.tempamb, is = model_saturation(d, t), ut = model_thermal_voltage(d, t);
    const double vj = op.v - op.i * d.rb;
    // The leakage Is tanh(vj) flows beside the junction, so it is taken off the pin current before
    // the diode law is applied.
    const double ij = op.i - is * std::tanh(vj);
    const bool law = ij > model_crossover(d, t);
    // Above the crossover the conductance is the derivative of the diode law, (Is + I) / Ut; below
    // it is that of the 1e9 Ohm line. The same threshold as in the DC comparison decides.
    const double g = law ? (is + ij) / ut : 1.0 / kBlockingLine;
    // The stored charge is tau times the junction current, so its capacitance is tau I / Ut. A
    // junction in reverse stores none.
    const double cd = ij > 0.0 ? d.tau * ij / ut : 0.0;
    const double cj = model_capacitance(d, op.v);
    const double w = 2.0 * kPi * f;
    const double gj = 1.0 / (d.rb / 2.0 + 1.0 / g);
    if (g_out) *g_out = g;
    return 1.0 / (d.rb / 2.0 + 1.0 / Complex(gj, w * cd)) + Complex(0.0, w * cj);
}

// ngspice's network: RS in series with the junction (conductance, diffusion
// and depletion capacitance), beside it the peer's explicit elements.
Complex peer_network(const Peer& p, const AcPoint& op, double f, bool blocking_line) {
    const double is = peer_saturation(p, p.temp);
    // The currents of the elements beside the diode follow directly from the pin voltage. Taking
    // them off the measured total leaves the diode's own current, which gives the junction voltage
    // without any iteration.
    const double extra = is * std::tanh(op.v) + op.v / kShunt + (blocking_line ? op.v / kBlockingLine : 0.0);
    const double id = op.i - extra;
    const double vd = op.v - id * p.rs;
    const PeerJunction j = peer_junction(p, p.temp, vd);
    const double c = p.tt * j.conductance + peer_depletion(p, vd);
    const double w = 2.0 * kPi * f;
    const double th = std::tanh(op.v);
    // The leakage source contributes the derivative of tanh, 1 - tanh², times Is. In deep reverse
    // this vanishes and the resistors remain.
    const double g_extra = is * (1.0 - th * th) + 1.0 / kShunt + (blocking_line ? 1.0 / kBlockingLine : 0.0);
    return 1.0 / (p.rs + 1.0 / Complex(j.conductance, w * c)) + Complex(g_extra, w * p.cfix);
}

double phase_difference(Complex a, Complex b) {
    // The angles come from a range of one turn, so two nearby phases can lie on either side of the
    // cut: 179° and -179° differ by 358, which the loops below bring to -2 and the result to 2°.
    double d = (std::arg(a) - std::arg(b)) * 180.0 / kPi;
    while (d > 180.0) d -= 360.0;
    while (d < -180.0) d += 360.0;
    return std::fabs(d);
}

// Compares admittances over frequency. The difference of the two networks in closed form is taken
// off ngspice's result, and the worst magnitude and the worst phase each make a row; a third row
// compares the raw values at the lowest frequency.
void ac_case(Runner& run, Report& report, const std::string& label, double bias, double fstart, double fstop,
             bool reverse) {
    Device d;
    // Without this the mapping would give the peer no charges, and there would be no frequency
    // dependence to compare.
    d.type_dyn = 1;
    const Peer p = map_to_peer(d);
    auto values = values_for(d);
    values["BIAS"] = number(bias);
    values["FSTART"] = number(fstart);
    values["FSTOP"] = number(fstop);
    // In the forward case the key is filled with a netlist comment, since a line starting with *
    // is ignored. The same condition goes to peer_network, so the closed form counts the resistor
    // exactly when the netlist has it.
    values["BLOCKING"] = reverse ? "RBLOCK a 0 1e9" : "* (forward: the device has no blocking line here)";
    const auto ours = run.hostsim("ac", values);
    const auto peer = run.ngspice("ac", values, {"op.out", "ac.out"});
    const Table& op_ours = ours.at("op");
    const AcPoint at_ours{op_ours.rows.at(0).at(op_ours.index("D1:V")), op_ours.rows.at(0).at(op_ours.index("D1:I"))};
    const Table& op_peer = peer.at("op.out");
    // Read by position: column 1 is the voltage, column 2 the source current, whose sign is turned
    // to give the current into the device.
    const AcPoint at_peer{op_peer.rows.at(0).at(1), -op_peer.rows.at(0).at(2)};
    const Table& ac_ours = ours.at("ac");
    const Table& ac_peer = peer.at("ac.out");
    const std::vector<double> f = ac_ours.column("frequency");
    if (ac_peer.rows.size() != f.size()) throw std::runtime_error("AC sweeps of different lengths");

    std::vector<double> mag_ours, mag_peer, mag_explained, ph_ours, ph_peer, ph_explained;
    double raw_mag = 0.0, raw_phase = 0.0;
    std::size_t worst_mag = 0, worst_phase = 0;
    double largest_mag = -1.0, largest_phase = -1.0;
    for (std::size_t k = 0; k < f.size(); ++k) {
        // The source applies 1 V AC, so its current with the sign turned is the admittance itself
        // and no division is needed.
        const Complex y_ours = -Complex(ac_ours.rows[k][ac_ours.index("re(I(V1))")], ac_ours.rows[k][ac_ours.index("im(I(V1))")]);
        const Complex y_peer = -Complex(ac_peer.rows[k][1], ac_peer.rows[k][2]);
        // The peer's admittance with the difference of the two networks
        // (closed forms at each simulator's own operating point) removed.
        const Complex explained = peer_network(p, at_peer, f[k], reverse) - model_network(d, at_ours, f[k]);
        // Each closed form uses its own simulator's operating point, so a small shift in bias
        // between the two is corrected along with the difference of the networks.
        const Complex y_corrected = y_peer - explained;
        raw_mag = std::max(raw_mag, std::fabs(std::abs(y_ours) - std::abs(y_peer)) / std::abs(y_peer));
        raw_phase = std::max(raw_phase, phase_difference(y_ours, y_peer));
        const double dm = std::fabs(std::abs(y_ours) - std::abs(y_corrected)) / std::abs(y_corrected);
        const double dp = phase_difference(y_ours, y_corrected);
        // The worst magnitude and the worst phase are tracked separately, because they can fall on
        // different frequencies.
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
    report.rows.push_back(relative_row(group, q, "S", mag_explained[worst_mag], mag_ours[worst_mag], 0.01));
    std::snprintf(q, sizeof q, "phase of Y, worst of %zu points (f = %.3g Hz)", f.size(), f[worst_phase]);
    // Built by hand, since a phase is compared in degrees and a relative difference would blow up
    // near 0°. The limit is 1°.
    Row phase{group, q, "°", ph_explained[worst_phase], ph_ours[worst_phase], Measure::Degrees, largest_phase, 1.0};
    report.rows.push_back(phase);

    // Where both networks reduce to RB and the junction's conductance.
    const Complex y0_ours = -Complex(ac_ours.rows[0][ac_ours.index("re(I(V1))")], ac_ours.rows[0][ac_ours.index("im(I(V1))")]);
    // Row 0 is the first frequency of the sweep. No correction is applied, so this row checks the
    // conductances independently of the closed forms.
    const Complex y0_peer = -Complex(ac_peer.rows[0][1], ac_peer.rows[0][2]);
    std::snprintf(q, sizeof q, "|Y| at %.3g Hz, uncorrected", f[0]);
    report.rows.push_back(relative_row(group, q, "S", std::abs(y0_peer), std::abs(y0_ours), 0.01));

    double g = 0.0;
    // The returned admittance is discarded; the call is made for the conductance g that goes into
    // the note.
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

    Plot plot{"ac_" + label + ".png", "AC admittance, " + label + " operating point (V1 = " + number(bias) + " V)",
              "f [Hz]", true, {}};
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
struct Recovery {
    // The peak and the charge are given as positive numbers for a negative current; zero is the
    // time at which the current crosses zero.
    double peak = 0, charge = 0, zero = 0;
};
Recovery recovery_of(const std::vector<double>& t, const std::vector<double>& i) {
    Recovery r;
    // Starts at 1 because each step looks at a pair of points. A current that is negative from the
    // beginning does not count: it must first be positive.
    std::size_t k = 1;
    while (k < t.size() && !(i[k - 1] > 0.0 && i[k] <= 0.0)) ++k;
    if (k >= t.size()) throw std::runtime_error("the current never turned negative");
    // Crossing by linear interpolation: from 3 A at t = 1 to -1 A at t = 2 it lies at 1.75. The
    // first piece of charge is then the triangle 0.5 * 0.25 * 1 = 0.125.
    r.zero = t[k - 1] + (t[k] - t[k - 1]) * i[k - 1] / (i[k - 1] - i[k]);
    double q = 0.5 * (t[k] - r.zero) * -i[k];
    double peak = -i[k];
    for (++k; k < t.size(); ++k) {
        if (i[k] >= 0.0) {
            // The lobe ends where the current returns to zero, found in the same way, and a last
            // triangle closes the area. If it does not return, the integral runs to the last
            // point.
            const double end = t[k - 1] + (t[k] - t[k - 1]) * i[k - 1] / (i[k - 1] - i[k]);
            q += 0.5 * (end - t[k - 1]) * -i[k - 1];
            break;
        }
        // Trapezoidal rule with the sign turned, since the current is negative here. The time
        // steps may be uneven, as they are in a transient run.
        q += 0.5 * (t[k] - t[k - 1]) * -(i[k] + i[k - 1]);
        peak = std::max(peak, -i[k]);
    }
    r.peak = peak;
    r.charge = q;
    return r;
}

// Compares the reverse recovery of both simulators, each evaluated on its own time steps by
// recovery_of, so no common grid is needed. The closed-form junction charges serve the note alone
// and correct nothing.
void turn_off(Runner& run, Report& report) {
    Device d;
    d.type_dyn = 1;
    d.rb = 0.01;
    // A long transit time makes the stored charge large against the junction charge, in which the
    // two models differ.
    d.tau = 500e-9;
    const Peer p = map_to_peer(d);
    const auto ours = run.hostsim("turn_off", values_for(d)).at("tran");
    const auto peer = run.ngspice("turn_off", values_for(d), {"tran.out"}).at("tran.out");
    const std::vector<double> t_ours = ours.column("time"), i_ours = ours.column("I(VM)");
    const std::vector<double> t_peer = peer.column(0), i_peer = peer.column(1);
    const Recovery a = recovery_of(t_peer, i_peer), b = recovery_of(t_ours, i_ours);
    const std::string group = "Turn-off, TYPE_DYN = 1";
    // Peak and charge may differ by 10 %, wider than in the other cases, since the two junction
    // charges differ and are not corrected here.
    report.rows.push_back(relative_row(group, "peak reverse current", "A", a.peak, b.peak, 0.10));
    report.rows.push_back(relative_row(group, "recovered charge (first negative lobe)", "C", a.charge, b.charge, 0.10));

    // The junction charge of the two models at the reverse voltage the
    // source drives, against the recovered charge: the device's q = C(v) v
    // (dq/dv = C + v dC/dv) against ngspice's integral of its capacitance.
    const double vr = -200.0;
    // At -200 V the device's law gives about -3.16 nC, and ngspice's, with the constant capacitor
    // included, about -3.31 nC.
    const double q_model = model_capacitance(d, vr) * vr;
    const double arg = 1.0 - vr / p.vj;
    const double q_peer = p.vj * p.cjo * (1.0 - std::pow(arg, 1.0 - p.mj)) / (1.0 - p.mj) + p.cfix * vr;
    // Read at 1.9 µs, shortly before the source turns at 2 µs, so it is the forward current that
    // is being switched off.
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

    // Converts seconds to microseconds for the axis, on a copy, so the vectors used in the
    // calculation keep their unit.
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
double peer_junction_charge(const Peer& p, double v) {
    // Above FC VJ the capacitance follows the linear extension, which this integral does not
    // cover. The charge is counted from 0 V, and mj must differ from 1 for the division.
    if (v >= kPeerDepletionFc * p.vj) throw std::runtime_error("the junction charge closed form holds below FC VJ");
    return p.vj * p.cjo * (1.0 - std::pow(1.0 - v / p.vj, 1.0 - p.mj)) / (1.0 - p.mj) + p.cfix * v;
}

// The charge that flows into the device from t0 on.
double charge_from(const std::vector<double>& t, const std::vector<double>& i, double t0) {
    double q = 0.0;
    // An interval counts when it begins at t0 or later; one that t0 falls into is left out whole.
    // t0 should therefore lie where the current is negligible.
    for (std::size_t k = 1; k < t.size(); ++k)
        if (t[k - 1] >= t0) q += 0.5 * (t[k] - t[k - 1]) * (i[k] + i[k - 1]);
    return q;
}

// Moves the device from -5 V to -15 V, integrates both currents and compares the charges after
// taking off what the two charge laws differ by. It is the transient counterpart of the
// capacitance that the AC case looks at.
void charge_ramp(Runner& run, Report& report) {
    Device d;
    d.type_dyn = 1;
    const Peer p = map_to_peer(d);
    const auto ours = run.hostsim("charge_ramp", values_for(d)).at("tran");
    const auto peer = run.ngspice("charge_ramp", values_for(d), {"tran.out"}).at("tran.out");
    const std::vector<double> t_ours = ours.column("time"), i_ours = negated(ours.column("I(V1)"));
    const std::vector<double> t_peer = peer.column(0), i_peer = negated(peer.column(1));
    // The voltages must match the ramp in the two netlists. The integration starts at 0.9 µs, in
    // the hold before the ramp, whose middle is at 1.5 µs.
    const double v1 = -5.0, v2 = -15.0, start = 0.9e-6;
    const double q_ours = charge_from(t_ours, i_ours, start), q_peer = charge_from(t_peer, i_peer, start);
    // In closed form the device moves about -169.6 pC and ngspice about -186.8 pC. The row below
    // therefore takes -17.2 pC off ngspice's charge before comparing.
    const double dq_model = model_junction_charge(d, v2) - model_junction_charge(d, v1);
    const double dq_peer = peer_junction_charge(p, v2) - peer_junction_charge(p, v1);
    const std::string group = "Junction charge, -5 V to -15 V";
    report.rows.push_back(relative_row(group, "charge moved, ngspice less the closed-form difference of the charge laws",
                                       "C", q_peer - (dq_peer - dq_model), q_ours, 0.01));
    // In the middle of the ramp (-10 V) the current is the incremental
    // capacitance times 10 V/us.
    const double i_mid_ours = interpolate(t_ours, i_ours, 1.5e-6), i_mid_peer = interpolate(t_peer, i_peer, 1.5e-6);
    const double h = 1e-6, v = -10.0;
    // Central difference over 2 µV of q = C(v) v, which gives C + v dC/dv without writing out the
    // derivative of the capacitance law.
    const double c_inc = (model_junction_charge(d, v + h) - model_junction_charge(d, v - h)) / (2.0 * h);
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

// The device shared by both heating cases and by the mapping table of the document. A change here
// alters all three.
Device thermal_device(int type_therm) {
    Device d;
    d.type_therm = type_therm;
    d.rb = 0.02;
    // One heat capacity, at the junction; the chain to ambient 11 K/W.
    d.c_therm_j = 10e-3;
    // Both capacities must be zero, or map_to_peer throws for type_therm = 2, since ngspice has a
    // single heat capacity at the junction.
    d.c_therm_i = 0.0;
    d.c_therm_amb = 0.0;
    d.r_therm_i = 1e-6;
    d.r_therm_c = 1.0;
    // These two give 0.01 * 10 = 0.1 W/K to ambient, that is 10 K/W, to which r_therm_c adds 1
    // K/W.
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
    // The device reports the junction temperature itself, while the peer's thermal node gives the
    // rise above ambient. Without this step the two would be apart by 23 degrees.
    for (double& x : rise_ours) x -= d.tempamb;
    const std::vector<double> i_peer = negated(peer.column(1)), rise_peer = peer.column(2);
    if (i_peer.size() != v.size()) throw std::runtime_error("self-heating sweeps of different lengths");
    // Points that heat the junction by at least 0.1 K.
    std::vector<double> x, ia, ib, ta, tb;
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Selected by the peer's rise. Close to zero a relative difference would measure rounding
        // and solver tolerances; the current is compared on the same points.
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
    plot.panels.push_back({"I [A]", false, {{"ngspice", v, i_peer, false}, {"plug-in", v, i_ours, true}}});
    plot.panels.push_back({"junction rise [K]", false, {{"ngspice", v, rise_peer, false}, {"plug-in", v, rise_ours, true}}});
    report.plots.push_back(plot);
}

// The two simulators choose their own time steps, so the peer's curves are interpolated at the
// plug-in's times before the comparison.
void dynamic_heating(Runner& run, Report& report) {
    const Device d = thermal_device(2);
    // 11.000001 K/W times 0.01 Ws/K gives about 0.11 s, the time constant of the single thermal
    // stage.
    const double tau = thermal_resistance(d) * d.c_therm_j;
    const auto ours = run.hostsim("heat_dynamic", values_for(d)).at("tran");
    const auto peer = run.ngspice("heat_dynamic", values_for(d), {"tran.out"}).at("tran.out");
    const std::vector<double> t = ours.column("time"), i_ours = negated(ours.column("I(V1)"));
    std::vector<double> rise_ours = ours.column("D1:TEMP_JNCT");
    for (double& x : rise_ours) x -= d.tempamb;
    const std::vector<double> t_peer = peer.column(0), i_peer = negated(peer.column(1)), rise_peer = peer.column(2);
    std::vector<double> x, ia, ib, ta, tb;
    for (std::size_t k = 0; k < t.size(); ++k) {
        // Leaves out about the first 11 ms, which hold the 1 ms rise of the source and a
        // temperature rise still too small for a relative comparison.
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
    // The last point is judged separately, because the worst point of the sweep can lie anywhere
    // in the transient.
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

// ---- The document -----------------------------------------------------------

std::string ngspice_version(const fs::path& work) {
    const fs::path out = work / "version.txt";
    const std::string command = "ngspice -v >'" + out.string() + "' 2>&1";
    // The version is needed only for the document, so a failing call gives a placeholder text
    // instead of ending the run.
    if (std::system(command.c_str()) != 0) return "ngspice (version unknown)";
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("ngspice-");
        if (at != std::string::npos) {
            // Takes the word up to the next blank, or to the end of the line when there is none.
            const auto end = line.find(' ', at);
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    return "ngspice (version unknown)";
}

// Writes the mapping table, the table of cases, the notes and the image links. The numbers of the
// mapping are computed by map_to_peer here, so they follow the code. The folder docs must exist
// already; main creates it beforehand.
void write_document(const Report& report, const fs::path& docs, const std::string& peer_version) {
    std::ofstream md(docs / "validation.md");
    const Device d;
    const Peer p = map_to_peer(d);
    md << "# Validation against ngspice\n\n"
          "Written by `scripts/validate`, which runs every case below through hostsim (the plug-in) and through "
          "ngspice's diode ("
       << peer_version
       << ") on the same circuit and fails when a case is out of its tolerance. The netlists are in "
          "`tests/validate/netlists/`; the program that fills them in and compares is "
          "`tests/validate/validate.cpp`.\n\n";
    // A default device has no charges, so the capacitance rows need a mapping made with type_dyn =
    // 1.
    const Peer pc = map_to_peer([] {
        Device c;
        c.type_dyn = 1;
        return c;
    }());
    const Device th = thermal_device(2);
    const Peer pt = map_to_peer(th);
    double is_apart = 0.0;
    // The largest gap between the two saturation laws over the temperatures of the sweeps. The
    // temperature is passed explicitly, so the peer's own temp plays no part.
    for (double t : kTemperatures) is_apart = std::max(is_apart, std::fabs(model_saturation(d, t) / peer_saturation(p, t) - 1.0));
    md << "## Mapping onto ngspice's diode\n\n"
          "| device | ngspice | here |\n|---|---|---|\n"
       << "| `ISAT0` | IS | " << number(p.is) << " A |\n"
       << "| `M` | N = M·8.616e-5 / (k/q), with ngspice's k/q = 1.38064852e-23 / 1.6021766208e-19 | " << number(p.n)
       << " |\n"
       << "| Is ∝ (T/T0)³ | XTI = 3·N | " << number(p.xti) << " |\n"
       << "| `VGAP` | EG | " << number(p.eg) << " eV |\n"
       << "| `RB` | RS | per case |\n"
       << "| `TEMP0` | TNOM | " << number(p.tnom) << " °C |\n"
       << "| `TEMPAMB` | TEMP (`.options temp`) | per case |\n"
       << "| `C0_JNCT`·(1 − `DELTA_JNCT`), `VDIFF_JNCT`, `ALPHA_JNCT` | CJO, VJ, M (FC left at 0.5) | "
       << number(pc.cjo * 1e12) << " pF, " << number(pc.vj) << " V, " << number(pc.mj) << " |\n"
       << "| `C0_JNCT`·`DELTA_JNCT` | a capacitor across the device | " << number(pc.cfix * 1e12) << " pF |\n"
       << "| `TAU` | TT | per case |\n"
       << "| `R_THERM_I` + `R_THERM_C` + 1/(`ALPHA_CONV`·`A_CONV` + `G_COND_AMB`), `SIGMA_RAD` = 0 | RTH0 | "
       << number(pt.rth0) << " K/W |\n"
       << "| `C_THERM_J` (with `C_THERM_I` = `C_THERM_AMB` = 0) | CTH0 | " << number(pt.cth0 * 1e3) << " mWs/K |\n"
       << "| the 1e9 Ω blocking line | a 1e9 Ω resistor across the device (where the device blocks) | |\n"
       << "| the shunt of 1e12 Ω across the inner node and cathode (no fault latched) | a 1e12 Ω resistor across "
          "the device | |\n"
       << "| the leakage Is(T)·tanh(V) | a B-source across the device, Is at the ambient temperature | |\n\n"
       << "With `TYPE_DYN` = 0 the peer gets no charges (CJO = TT = 0). `L` = 0 in every case (ngspice's "
          "diode has no stray inductance). The device's thermal voltage is M·T·8.616e-5 V/K at the junction's "
          "temperature, its saturation current ISAT0·(T/T0)³·exp(VGAP/(Ut + 1 µV)·(T − T0)/T0): the 1 µV beside "
          "Ut is the device's own and puts its Is up to "
       << engineering(is_apart, "") << " relative from ngspice's law at these temperatures.\n\n";
    int failed = 0;
    for (const Row& r : report.rows) failed += r.pass() ? 0 : 1;
    md << "## Cases\n\n"
       << report.rows.size() - static_cast<std::size_t>(failed) << " of " << report.rows.size()
       << " within tolerance.\n\n"
          "| case | quantity | ngspice | plug-in | difference | tolerance | pass |\n|---|---|---|---|---|---|---|\n";
    for (const Row& r : report.rows) {
        // Group and quantity go through cell because they may contain bars, which would split the
        // row into too many columns.
        md << "| " << cell(r.group) << " | " << cell(r.quantity) << " | " << engineering(r.peer, r.unit) << " | "
           << engineering(r.ours, r.unit) << " | " << difference_text(r) << " | " << tolerance_text(r) << " | "
           << (r.pass() ? "yes" : "**no**") << " |\n";
    }
    md << "\n## The cases in detail\n\n";
    for (const std::string& n : report.notes) md << n << "\n\n";
    md << "## Overlays\n\n"
          "ngspice is drawn as lines, the plug-in as points.\n\n";
    // The links are relative to the document, so the images must stay in the subfolder validation
    // beside it.
    for (const Plot& plot : report.plots) md << "![" << plot.title << "](validation/" << plot.file << ")\n\n";
}

// Owns the working folder: it is made in the constructor and removed with its contents in the
// destructor, unless keep is set by then.
struct TemporaryFolder {
    fs::path path;
    bool keep = false;
    TemporaryFolder() {
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a string
        // of its own that it may change.
        std::string pattern = (fs::temp_directory_path() / "diode-validate-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TemporaryFolder() {
        // The destructor may run while an exception is on its way, and a second one would end the
        // program. A failure to remove the folder is therefore ignored.
        std::error_code ignored;
        if (!keep) fs::remove_all(path, ignored);
    }
    // A copy would remove the folder when it is destroyed, while the original still uses it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    fs::path docs = fs::path(VALIDATE_SOURCE_ROOT) / "docs";
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // A --docs without a folder behind it fails this test and ends in the usage message.
        if (a == "--docs" && k + 1 < argc) {
            docs = argv[++k];
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: validate [--docs FOLDER] [--keep]\n");
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        // Declared before the runner, so it outlives it. When a case throws, the folder is removed
        // before the handler prints its message, which is why the error for a missing output
        // refers to --keep.
        TemporaryFolder work;
        work.keep = keep;
        // Printed before the first run, so the folder is known even when a case throws.
        if (keep) std::printf("validate: working files in %s\n", work.path.c_str());
        Runner run(fs::path(VALIDATE_SOURCE_ROOT) / "tests/validate/netlists", VALIDATE_PLUGIN, work.path);
        Report report;
        // The order of these calls is the order of the rows, notes and pictures in the document.
        forward_sweeps(run, report);
        reverse_sweeps(run, report);
        ac_case(run, report, "forward", 0.95, 10.0, 1e9, false);
        ac_case(run, report, "reverse", -10.0, 10.0, 1e9, true);
        turn_off(run, report);
        charge_ramp(run, report);
        static_heating(run, report);
        dynamic_heating(run, report);

        // Creates docs as well as the subfolder, and has to come before the drawing and the
        // writing. It is reached only after the cases have run, so a failed run leaves the earlier
        // report untouched.
        fs::create_directories(docs / "validation");
        // A gnuplot failure throws here, before the document is written, and gives status 2 like a
        // failed simulation.
        for (const Plot& plot : report.plots) draw(plot, docs / "validation", work.path);
        write_document(report, docs, ngspice_version(work.path));

        int failed = 0;
        for (const Row& r : report.rows) {
            std::printf("%-4s %-28s %-62s ngspice %-14.6g plug-in %-14.6g diff %-10s tol %s\n",
                        r.pass() ? "ok" : "FAIL", r.group.c_str(), r.quantity.c_str(), r.peer, r.ours,
                        difference_text(r).c_str(), tolerance_text(r).c_str());
            // Counted again for the console and the exit status, by the same pass() that
            // write_document uses, so the two agree.
            failed += r.pass() ? 0 : 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("validate: %zu cases, %d out of tolerance, %.1f s; report in %s\n", report.rows.size(), failed,
                    seconds, (docs / "validation.md").c_str());
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "validate: %s\n", e.what());
        return 2;
    }
}
