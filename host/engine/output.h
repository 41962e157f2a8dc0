// Writing results: CSV files and gnuplot pictures.
#pragma once

#include <ostream>
#include <string>

#include "engine/analysis.h"

namespace hostsim {

void write_csv(const ResultTable& table, std::ostream& out);
void write_csv_file(const ResultTable& table, const std::string& path);

// The file name of one analysis' output when a netlist runs several:
// "out.csv" becomes "out.tran.csv".
std::string output_name(const std::string& path, const std::string& analysis, bool several);

// Path of an executable in PATH, empty when there is none.
std::string find_program(const std::string& name);

// Draws every column of the CSV file against the first into a PNG with
// gnuplot.  Returns false with `why` set when it could not.
bool plot_csv(const ResultTable& table, const std::string& csv_path, const std::string& png_path,
              const std::string& title, std::string& why);

}  // namespace hostsim
