// The netlist as read from the file: elements, analyses and output requests,
// each with the line it came from.  Names of nodes are lower case, names of
// elements upper case, so that lookups are case-insensitive.
//
// The reader resolves the conventions before anything else sees the netlist:
// .include files are read in place, .param expressions in braces become
// numbers, .model sets are merged into the device lines that name them,
// subcircuit instances are flattened into elements with hierarchical names
// ("X1.R1", node "x1.n1") and .temp becomes the TEMPAMB of every device that
// does not set it.
//
// A `line` below is the line in Netlist::file, or, for a line that came from
// an included file, a negative number that Netlist::at turns into that
// file and its line.  Pass it to Netlist::at for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace hostsim {

struct Waveform {
    enum class Kind { Dc, Pulse, Sin, Pwl };
    Kind kind = Kind::Dc;
    double dc = 0.0;
    // Pulse: v1 v2 td tr tf pw per.  Sin: vo va freq td theta.  Pwl: t1 v1 t2 v2 ...
    std::vector<double> args;
    bool has_ac = false;
    double ac_magnitude = 0.0;
    double ac_phase_deg = 0.0;
};

struct DeviceParameter {
    std::string name;   // upper case
    std::string value;  // as written
    int line = 0;
    // TEMPAMB given by the netlist's temperature (.temp, .step temp, .dc
    // TEMP) to a device that sets none of its own.
    bool ambient = false;
};

// A switch's .model SW and its instance flag.  Without ROFF the switch is
// off at the conductance gmin, as a junction is.
struct SwitchParameters {
    double ron = 1.0;
    std::optional<double> roff;
    double vt = 0.0;  // threshold
    double vh = 0.0;  // hysteresis: on above vt + vh, off below vt - vh
    bool on = false;  // the state while the control lies inside the band at the start
};

struct Element {
    char type = 0;                   // 'R', 'C', 'L', 'V', 'I', 'D', 'E', 'G', 'F', 'H', 'K', 'S'
    std::string name;                // upper case, e.g. "R1"
    // Lower case; "0" is ground.  E, G and S: the output pair, then the
    // controlling pair.  K has none.
    std::vector<std::string> nodes;
    double value = 0.0;              // R, C, L; the gain of E, G, F, H; the coupling of K
    Waveform source;                 // V, I
    std::vector<DeviceParameter> parameters;  // D
    // The elements it refers to, upper case: the controlling voltage source
    // of F and H, the two inductors of K.
    std::vector<std::string> controls;
    SwitchParameters switch_parameters;  // S
    std::optional<double> initial;   // C: IC= voltage, L: IC= current (used by .tran ... uic)
    int line = 0;
};

// .ic V(node)=value: the node is held at the value during a transient's
// operating point, or starts from it under uic.
struct InitialCondition {
    std::string node;  // lower case, not ground
    double value = 0.0;
    int line = 0;
};

struct Analysis {
    enum class Kind { Op, Dc, Tran, Ac };
    Kind kind = Kind::Op;
    // Dc sweep.
    std::string sweep_source;  // upper case
    double start = 0.0, stop = 0.0, step = 0.0;
    // Tran.
    double tstep = 0.0, tstop = 0.0, tstart = 0.0, tmax = 0.0;  // tmax 0: not given
    bool uic = false;  // start from the initial conditions without an operating point
    // Ac.
    enum class Spacing { Dec, Oct, Lin } spacing = Spacing::Dec;
    int points = 0;
    double fstart = 0.0, fstop = 0.0;
    int line = 0;

    // Points of a .dc sweep or an .ac analysis.
    std::uint64_t points_to_run() const;
    // Smallest step of a .tran: tstop * 1e-11, at least 1e-18 s.
    double min_step() const;
    // Point k of a .dc sweep (from 0) or an .ac analysis (a negative value
    // past fstop).
    double point(std::uint64_t k) const;
    // Most steps (accepted and rejected) a .tran may take before it stops.
    std::uint64_t step_budget() const;
};

// Limits on the size of an analysis, checked when the netlist is read.
inline constexpr std::uint64_t kMaxSweepPoints = 1'000'000;   // .dc and .ac
inline constexpr double kMaxTranIntervals = 1e7;              // tstop / tstep
// A .tran's step budget: kStepsPerInterval per tstep, plus kBaseSteps.
inline constexpr std::uint64_t kStepsPerInterval = 50;
inline constexpr std::uint64_t kBaseSteps = 10'000;

// .dc TEMP sweeps the temperature rather than a source.
inline constexpr const char* kTemperatureSweep = "TEMP";
// The lowest temperature in degrees Celsius.
inline constexpr double kAbsoluteZero = -273.15;

// A .step line: the .param name (upper case) or kTemperatureSweep it sets,
// and its values in the order they run.
struct StepSweep {
    std::string name;
    std::vector<double> values;
    int line = 0;
};

// Most runs of all .step lines together (their product).
inline constexpr std::uint64_t kMaxStepRuns = 10'000;

// One run of the .step lines: the value each sets, in the order of the lines.
struct StepValue {
    std::string name;  // as StepSweep::name
    double value = 0.0;
    int line = 0;
};
using StepPoint = std::vector<StepValue>;

// The first run of the .step lines: the first value of each.
StepPoint first_step_point(const std::vector<StepSweep>& steps);

// One quantity to record.
struct Probe {
    enum class Kind { Voltage, Current, DeviceOutput };
    Kind kind = Kind::Voltage;
    std::string node;      // Voltage: first node (lower case)
    std::string node2;     // Voltage: second node, empty for ground
    std::string element;   // Current: the V source or inductor; DeviceOutput: the device
    std::string output;    // DeviceOutput: output name, upper case
    std::string label;     // column title, e.g. "V(out)", "I(V1)", "D1:TEMP_JNCT"
    int line = 0;
};

// Where a quantity passes a level, as .meas finds it: the count-th time it
// rises, falls or crosses through the level, or the last time (count 0), at
// or after the abscissa `delay` (TD=) and inside the window [from, to].
// `at` set: no search, the abscissa itself (TRIG AT=, TARG AT=).
struct Crossing {
    enum class Edge { Rise, Fall, Cross };
    Probe probe;
    double level = 0.0;
    Edge edge = Edge::Cross;
    int count = 1;
    std::optional<double> delay;
    std::optional<double> at;
};

// A .meas line: one number taken from the accepted points of every analysis
// of its kind, once that analysis has run.
struct Measurement {
    enum class Kind { Avg, Rms, Min, Max, Pp, Integ, FindAt, FindWhen, When, TrigTarg, Param };
    Kind kind = Kind::Avg;
    std::string analysis;  // "tran", "dc" or "ac"
    std::string name;      // lower case
    Probe probe;           // the statistics' and FIND's quantity
    std::optional<double> from, to;  // FROM= and TO=: the window of the statistics and of WHEN
    double at = 0.0;       // FIND ... AT=
    Crossing when;         // FIND ... WHEN, WHEN, and TRIG
    Crossing target;       // TARG
    std::string expression;  // PARAM: over the names of earlier measurements
    int line = 0;
};

struct PrintRequest {
    std::string analysis;  // "tran", "ac", "dc", "op" or "" for all
    std::vector<Probe> probes;
    int line = 0;
};

struct Options {
    double reltol = 1e-3;
    double vntol = 1e-6;
    double abstol = 1e-12;
    double chgtol = 1e-14;
    double trtol = 7.0;
    double gmin = 1e-12;
    int itl1 = 100;  // Newton iterations for a DC point
    int itl4 = 50;   // Newton iterations for a time point
    bool gear = false;  // Gear-2 instead of the trapezoidal rule
    // Newton's linear solve condenses each device's internal unknowns onto
    // its pins before the sparse solve (condense=1); 0 solves the whole matrix.
    bool condense = true;
};

// Limits on what the reader takes in.
inline constexpr int kMaxIncludeDepth = 16;                      // files open at once, the netlist among them
inline constexpr std::size_t kMaxIncludedBytes = 16u << 20;      // the netlist file; its included files together
inline constexpr std::size_t kMaxExpandedItems = 1'000'000;      // elements and subcircuit instances

// A .model's parameters, evaluated; `line` of each is the .model's.
struct ModelSet {
    std::string name;  // upper case
    std::vector<DeviceParameter> parameters;
};

struct Netlist {
    std::string file;
    std::string title;
    std::vector<Element> elements;
    // Every .model, those no device takes among them (one instance's sets of
    // each subcircuit), so that each is checked against the plug-in.
    std::vector<ModelSet> models;
    std::vector<Analysis> analyses;
    std::vector<PrintRequest> prints;
    std::vector<InitialCondition> initial_conditions;
    std::vector<StepSweep> steps;
    std::vector<Measurement> measurements;
    Options options;

    // Where the lines of included files stand: line -(k+1) is
    // included_lines[k], a line of included_files[file].
    struct IncludedLine {
        std::size_t file = 0;
        int line = 0;
    };
    std::vector<std::string> included_files;
    std::vector<IncludedLine> included_lines;

    SourceLocation at(int line) const;
    const Element* find(const std::string& upper_name) const;
};

// Reads a netlist from text; `file` names it in messages, and .include
// names a file relative to the folder of the file that includes it.
// `point` gives .param names and the temperature the values of one run of
// the .step lines, in place of their definitions and .temp.
// Throws SimError with file:line for every syntax error.
Netlist parse_netlist(const std::string& text, const std::string& file, const StepPoint& point = {});
Netlist read_netlist_file(const std::string& path, const StepPoint& point = {});

// Sets TEMPAMB (degrees Celsius, as the device reads a number) on every
// device that sets none of its own, on its line or in its .model; `line`
// is the directive's that gives the temperature.
void set_ambient(Netlist& n, const std::string& celsius, int line);

// Node names "0" and "gnd" (any case) are ground.
bool is_ground(const std::string& node);

// Parses a probe text such as "V(out)", "v(a,b)", "I(V1)", "D1:TEMP_JNCT" or
// "@D1[TEMP_JNCT]"; throws SimError at `where` when it is none of these.
Probe parse_probe(const std::string& text, const SourceLocation& where);

}  // namespace hostsim
