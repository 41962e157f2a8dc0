// validate: the pieces its cases share: the device and its mapping onto
// ngspice's diode, the closed forms of the two models, the runs of the two
// simulators, and the report with its rows and plots.
#pragma once

#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/plugin.h"

namespace validate {

namespace fs = std::filesystem;
using Complex = std::complex<double>;

// ---- Constants of the two models ------------------------------------------

constexpr double kModelKOverQ = 8.616e-5;                           // V/K, the plug-in's
constexpr double kPeerKOverQ = 1.38064852e-23 / 1.6021766208e-19;  // V/K, ngspice's
constexpr double kKelvin = 273.15;
constexpr double kBlockingLine = 1e9;  // Ohm, the plug-in's line below the crossover
constexpr double kShunt = 1e12;        // Ohm, the plug-in's shunt across its inner node and cathode
constexpr double kPeerDepletionFc = 0.5;  // ngspice's FC, left at its default
constexpr double kPi = 3.14159265358979323846;
constexpr double kEuler = 2.718281828459045;

// ---- The device and its mapping onto ngspice's diode (models.cpp) ---------

// The plug-in's parameters that the cases set.  Every one is written on the
// device line, so that a case does not depend on the schema's defaults.
struct Device {
    int type_dyn = 0;
    int type_therm = 0;
    double tempamb = 23.0, temp0 = 23.0;
    double isat0 = 1e-14, m = 1.35, vgap = 1.1, rb = 0.1;
    double c0 = 30e-12, vdiff = 0.6, alpha = 0.5, delta = 0.5, tau = 10e-9;
    double c_therm_j = 1e-3, r_therm_i = 1e-6, c_therm_i = 10e-3, r_therm_c = 1.0, c_therm_amb = 0.1;
    double alpha_conv = 10e-3, a_conv = 10.0, g_cond_amb = 0.0;
};

std::string number(double v);
std::string device_line(const Device& d);

// ngspice's diode with the device's physics.
struct Peer {
    double is = 0, n = 0, xti = 0, eg = 0, rs = 0, tnom = 0, temp = 0;
    double cjo = 0, vj = 1, mj = 0.5, tt = 0, cfix = 0;  // charges only with TYPE_DYN = 1
    bool thermal = false;
    double rth0 = 0, cth0 = 0;
};

// The device's thermal resistance from junction to ambient with radiation
// The device's thermal resistance from junction to ambient with radiation
// off: the chain R_THERM_I, R_THERM_C and the case's conductance to ambient.
double thermal_resistance(const Device& d);
Peer map_to_peer(const Device& d);
std::string model_card(const Peer& p);
// The values that fill a pair of netlists for the device.
std::map<std::string, std::string> values_for(const Device& d);

// ---- Closed forms of the two models (models.cpp) ---------------------------

// The device's saturation current and thermal voltage at t_c [C].
double model_saturation(const Device& d, double t_c);
double model_thermal_voltage(const Device& d, double t_c);
// The current above which the device follows its logarithmic law: the
// positive root of 1e9 x = Ut ln(x/Is + 1), 0 when there is none.
double model_crossover(const Device& d, double t_c);
// The device's junction capacitance law at v (the capacitance, not dq/dv).
double model_capacitance(const Device& d, double v);
// ngspice's saturation current at t_c [C] and its diode's current and
// conductance at the junction voltage vd.
double peer_saturation(const Peer& p, double t_c);
struct PeerJunction {
    double current, conductance;
};
PeerJunction peer_junction(const Peer& p, double t_c, double vd);
// ngspice's depletion capacitance (dq/dv of its depletion charge).
double peer_depletion(const Peer& p, double vd);

// ---- Running the two simulators (runner.cpp) --------------------------------

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<double>> rows;

    std::size_t index(const std::string& name) const {
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (columns[k] == name) return k;
        throw std::runtime_error("no column " + name);
    }
    std::vector<double> column(std::size_t k) const {
        std::vector<double> v;
        for (const auto& r : rows) v.push_back(r.at(k));
        return v;
    }
    std::vector<double> column(const std::string& name) const { return column(index(name)); }
};


class Runner {
public:
    Runner(fs::path netlists, const std::string& plugin, fs::path work)
        : netlists_(std::move(netlists)), plugin_(plugin), work_(std::move(work)) {}

    // The netlist `name`.cir filled with `values`, through hostsim: one table per analysis.
    std::map<std::string, Table> hostsim(const std::string& name, const std::map<std::string, std::string>& values);

    // The netlist `name`.peer.cir filled with `values` through ngspice in a
    // folder of its own; the tables of the files it wrote, by file name.
    // A file that ngspice did not write is an error, or with `may_fail` an
    // empty table.
    std::map<std::string, Table> ngspice(const std::string& name, std::map<std::string, std::string> values,
                                         const std::vector<std::string>& outputs, bool may_fail = false);

private:
    fs::path netlists_;
    hostsim::PluginLibrary plugin_;
    fs::path work_;
    int runs_ = 0;
};

// Linear interpolation of (x, y) at u; x ascending.
double interpolate(const std::vector<double>& x, const std::vector<double>& y, double u);

// ---- The report (report.cpp) -------------------------------------------------

// How a row's difference is measured: relative to the peer's value, in
// degrees of phase, in kelvin, or as a count of cases.
enum class Measure { Relative, Degrees, Kelvin, Count };

struct Row {
    std::string group;
    std::string quantity;
    std::string unit;
    double peer = 0, ours = 0;
    Measure measure = Measure::Relative;
    double difference = 0;  // in the row's measure
    double tolerance = 0;
    bool pass() const { return std::isfinite(difference) && difference <= tolerance; }
};

Row relative_row(std::string group, std::string quantity, std::string unit, double peer, double ours, double tol);
// The worst of a sweep compared point by point: the row of its largest relative difference.
Row worst_relative(const std::string& group, const std::string& what, const std::string& unit,
                   const std::string& abscissa, const std::vector<double>& x, const std::vector<double>& peer,
                   const std::vector<double>& ours, double tol);
std::string engineering(double v, const std::string& unit);
std::string difference_text(const Row& r);
std::string tolerance_text(const Row& r);
// A table cell's text: a bar would end the cell.
std::string cell(const std::string& s);

struct Series {
    std::string title;
    std::vector<double> x, y;
    bool points = false;  // points (the plug-in) or a line (ngspice)
};
struct Panel {
    std::string ylabel;
    bool logy = false;
    std::vector<Series> series;
};
struct Plot {
    std::string file;  // PNG name inside docs/validation
    std::string title;
    std::string xlabel;
    bool logx = false;
    std::vector<Panel> panels;
};

void draw(const Plot& plot, const fs::path& folder, const fs::path& work);

struct Report {
    std::vector<Row> rows;
    std::vector<Plot> plots;
    std::vector<std::string> notes;  // Markdown paragraphs, one per case
};

std::vector<double> negated(std::vector<double> v);
std::vector<double> absolute(std::vector<double> v);

// ---- The cases ----------------------------------------------------------------

inline constexpr double kTemperatures[] = {-25.0, 23.0, 125.0};

// cases_dc_ac.cpp
void forward_sweeps(Runner& run, Report& report);
void reverse_sweeps(Runner& run, Report& report);
void ac_case(Runner& run, Report& report, const std::string& label, double bias, double fstart, double fstop,
             bool reverse);
// cases_charge.cpp
void turn_off(Runner& run, Report& report);
void charge_ramp(Runner& run, Report& report);
// cases_heat.cpp: the device of the self-heating cases, with one heat
// capacity, at the junction.
Device thermal_device(int type_therm);
void static_heating(Runner& run, Report& report);
void dynamic_heating(Runner& run, Report& report);
// heat_sweep.cpp: seeded random parts, self-heated operating points.
void heat_sweep(Runner& run, Report& report);
// cases_buck.cpp: a buck converter with a switch, the device as its freewheeling diode.
void buck_converter(Runner& run, Report& report);

// ---- The document (document.cpp) ------------------------------------------------

std::string ngspice_version(const fs::path& work);
void write_document(const Report& report, const fs::path& docs, const std::string& peer_version);

}  // namespace validate
