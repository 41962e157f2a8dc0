// .meas: the quantities a measurement reads, kept at every accepted point of
// its analysis, and the measurement taken from them once the analysis ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/netlist.h"

namespace hostsim {

// The quantities that an analysis' measurements read, at every point it
// records (the rows of its CSV), with the abscissa.
struct Samples {
    std::vector<std::string> labels;  // the probes' labels, one per column
    std::vector<double> abscissa;
    std::vector<std::vector<double>> columns;

    // The column of a label; throws when there is none.
    const std::vector<double>& column(const std::string& label) const;
};

// One measurement of one analysis: its value, or why it could not be taken.
struct MeasureResult {
    std::string name;             // lower case, as the .meas line names it
    std::optional<double> value;  // empty: failed
    std::string failure;          // failed: the message, with the file and line
    int line = 0;                 // of the .meas line (Netlist::at)
};

// The probes a measurement reads.
std::vector<const Probe*> probes_of(const Measurement& m);

// The probes that the measurements of an analysis ("tran", "dc", "ac") read,
// each once.
std::vector<Probe> measured_probes(const Netlist& n, const std::string& analysis);

// Takes the measurement from the samples of its analysis; PARAM reads the
// values of `earlier`, the results taken before it.
MeasureResult take_measurement(const Measurement& m, const Samples& samples, const std::vector<MeasureResult>& earlier,
                               const Netlist& n);

// The failed result of a measurement whose kind of analysis the netlist does
// not run.
MeasureResult unmeasured(const Measurement& m, const Netlist& n);

// "name = value", the value in full precision, or "name = failed".
std::string measure_line(const MeasureResult& r);

}  // namespace hostsim
