// Writing results: CSV files and gnuplot pictures.
#pragma once

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/user_files.h"
#include "engine/measure.h"

namespace hostsim {

void write_csv(const ResultTable& table, std::ostream& out);

// A CSV file written row by row while the analysis runs.
class CsvFile final : public RowSink {
public:
    // Opens the file's replacement (see OutputFile); throws SimError when it
    // cannot.  A CSV that is not finished, because its run stopped, still
    // replaces the target with the rows up to that point.
    explicit CsvFile(std::string path);
    ~CsvFile() override;
    void begin(const ResultTable& table) override;
    void row(const std::vector<double>& values) override;
    // Flushes and closes; throws SimError when anything was not written.
    void finish();
    const std::string& path() const { return path_; }

private:
    void check();
    std::string path_;
    OutputFile file_;
    std::ostream& out_;
};

// The file name of each analysis' output, in the order of `analyses` (their
// kinds, "op", "dc", ...): `path` itself when there is one analysis, else
// the kind before the extension, "out.tran.csv", numbered in order when
// there are several of a kind: "out.dc1.csv", "out.dc2.csv".
std::vector<std::string> output_names(const std::string& path, const std::vector<std::string>& analyses);

// The file of the measurements beside the CSV `path`: "out.csv" gives
// "out.meas.csv".
std::string measure_file_name(const std::string& path);

// The measurements as CSV: a header "name,value", then one row each, the
// value in full precision or "failed".
void write_measure_file(const std::vector<MeasureResult>& results, const std::string& path);

// The measurements of several runs, each row led by the values of the
// run's `leading` columns (those of a .step sweep's names).
struct MeasureRows {
    std::vector<double> leading;
    std::vector<MeasureResult> results;
};
void write_measure_file(const std::vector<std::string>& leading, const std::vector<MeasureRows>& runs,
                        const std::string& path);

// The gnuplot script that plot_csv writes beside the PNG.
// `text` as a gnuplot string: single-quoted, where gnuplot takes every
// byte as it is (a double-quoted string would run `commands` in
// backquotes and read backslash escapes); a quote is doubled.
std::string gnuplot_quoted(const std::string& text);

std::string plot_script_name(const std::string& png_path);

// Path of an executable in PATH, empty when there is none.
std::string find_program(const std::string& name);

// What a column of a table holds, read from its title: the quantity and its
// unit, "voltage" in "V" for "V(out)", "energy" in "J" for "D1:ETOT" (device
// outputs by the units the plug-in documents), and whether it is drawn on a
// log axis (AC magnitudes).
struct ColumnQuantity {
    std::string quantity;
    std::string unit;  // empty for counts and flags
    bool log_scale = false;

    // "voltage [V]"
    std::string axis_label() const;
    bool operator==(const ColumnQuantity&) const = default;
};
ColumnQuantity column_quantity(const std::string& title);

// The quantity of a table's first column: "time", "frequency", the swept
// source's value (a V or I source, by its name) or the operating point.
ColumnQuantity abscissa_quantity(const std::string& title);

// The panels of a plot: indices of the columns (1 on, the first is the
// abscissa) of one quantity and unit drawn together, so that volts,
// amperes, watts, temperatures, joules and coulombs each have a panel;
// panels in the order of their first columns.
std::vector<std::vector<std::size_t>> plot_panels(const std::vector<std::string>& columns);

// Draws every column of the CSV file against the first into a PNG with
// gnuplot, one panel above the other, each axis labelled with its quantity
// and unit, the abscissa over the data's own range.  Returns false with
// `why` set when it could not, or when there is nothing to plot (an
// operating point is a single point).
bool plot_csv(const ResultTable& table, const std::string& csv_path, const std::string& png_path,
              const std::string& title, std::string& why);

}  // namespace hostsim
