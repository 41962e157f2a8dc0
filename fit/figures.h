// The datasheet figures as the model is simulated for them: their keys and
// default tolerances, the test circuit of each, and how each figure is read
// from the simulated waveforms.  The fit and its report both use these.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "part.h"
#include "simulator.h"

namespace fit {

enum class Figure { Vf, Cj, Qrr, Irrm, Trr, Softness, RthJc, ZthJc };

struct FigureInfo {
    Figure figure;
    const char* key;        // its key in the datasheet file
    double tolerance;       // default relative tolerance
    const char* unit;
};

inline constexpr std::array<FigureInfo, 8> kFigures{{
    {Figure::Vf, "vf", 0.02, "V"},
    {Figure::Cj, "cj", 0.05, "F"},
    {Figure::Qrr, "qrr", 0.05, "C"},
    {Figure::Irrm, "irrm", 0.05, "A"},
    {Figure::Trr, "trr", 0.10, "s"},
    {Figure::Softness, "softness", 0.15, ""},
    {Figure::RthJc, "rth_jc", 0.01, "K/W"},
    {Figure::ZthJc, "zth_jc", 0.10, "K/W"},
}};

const FigureInfo& figure_info(Figure f);

// The model card's name inside the test circuits.
inline constexpr const char* kCardName = "PART";

// --- Forward voltage: the pin voltage at IF, isothermal at TJ, DC. ---

// One .op of a diode per current, each driven by its own current source.
std::string forward_netlist(const Part& part, double tj, const std::vector<double>& currents);
// VF at each current; nothing when the engine cannot solve the circuit.
std::optional<std::vector<double>> simulate_forward(const Simulator& sim, const Part& part, double tj,
                                                    const std::vector<double>& currents);
// The junction law with its series resistance, as a closed form.
double forward_closed_form(const Part& part, double tj, double current);

// --- Junction capacitance: the small-signal capacitance at -VR, 1 MHz. ---

inline constexpr double kCapacitanceFrequency = 1e6;
std::string capacitance_netlist(const Part& part, const std::vector<double>& reverse_voltages);
std::optional<std::vector<double>> simulate_capacitance(const Simulator& sim, const Part& part,
                                                        const std::vector<double>& reverse_voltages);
// The junction capacitance law at -VR.
double capacitance_closed_form(const Part& part, double reverse_voltage);

// --- Reverse recovery. ---

struct TrrRule {
    bool line = true;  // "line a b"; else "level b"
    double a = 0.9;
    double b = 0.25;
};
std::optional<TrrRule> parse_trr_rule(std::string_view text);
enum class QrrRule { Integral, Triangle };
std::optional<QrrRule> parse_qrr_rule(std::string_view text);

struct RecoveryCondition {
    double forward_current = 0.0;  // IF before the turn-off, A
    double didt = 0.0;             // magnitude of the slope at the zero crossing, A/s
    double reverse_voltage = 0.0;  // VR after the turn-off, V
    double tj = 25.0;
};

// The values of the recovery test circuit for a condition and the part's
// own VF at IF and TJ.
struct RecoveryCircuit {
    double v0 = 0.0;        // source voltage before the turn-off: VF + 0.05 IF
    double inductance = 0.0;  // (VR + 0.7 V) / didt
    double step = 0.0;      // step and largest step
    double stop = 0.0;      // zero crossing plus max(20 IF / didt, 2 us)
};
RecoveryCircuit recovery_circuit(const RecoveryCondition& c, double vf);
std::string recovery_netlist(const Part& part, const RecoveryCondition& c, double vf);

// A device current against time, forward positive.
struct Waveform {
    std::vector<double> t;
    std::vector<double> i;
};

struct RecoveryFigures {
    double t0 = 0.0;      // zero crossing
    double t_peak = 0.0;  // time of the reverse peak
    double t_end = 0.0;   // end of trr
    double irrm = 0.0;    // peak reverse current (positive)
    double qrr = 0.0;
    double trr = 0.0;
    double softness = 0.0;  // tb / ta
};
// Nothing when the waveform has no zero crossing, no reverse peak or does
// not come back far enough for the rules.
std::optional<RecoveryFigures> measure_recovery(const Waveform& w, TrrRule trr_rule, QrrRule qrr_rule);

struct RecoveryRun {
    Waveform waveform;
    RecoveryFigures figures;
};
std::optional<RecoveryRun> simulate_recovery(const Simulator& sim, const Part& part, const RecoveryCondition& c,
                                             TrrRule trr_rule, QrrRule qrr_rule);
// The same with the part's VF at IF and TJ known (the recovery parameters
// do not move it).
std::optional<RecoveryRun> simulate_recovery_at(const Simulator& sim, const Part& part, const RecoveryCondition& c,
                                                double vf, TrrRule trr_rule, QrrRule qrr_rule);

// --- Thermal impedance junction to case, the case held at ambient. ---

inline constexpr double kThermalAmbient = 25.0;
inline constexpr double kThermalCurrent = 1.0;  // A through the junction
// (TJ - TC) / P at a static self-heated point.
std::optional<double> simulate_rth(const Simulator& sim, const Part& part);
// The same ratio at each time after a step of power at t = 0.
std::optional<std::vector<double>> simulate_zth(const Simulator& sim, const Part& part, const std::vector<double>& times);
// The junction-to-case chain under a constant power step, as a closed form.
double zth_closed_form(const Part& part, double t);

}  // namespace fit
