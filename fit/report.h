// The fit's report: report.md with the table of every figure and its plots
// (forward curves, C(V), each recovery waveform with its marks, Zth(t)).
#pragma once

#include <string>

#include "fit.h"
#include "results_text.h"

namespace fit {

// Writes DIR/report.md and its PNGs (with gnuplot); throws InputError when
// the folder cannot be written.  Without gnuplot the report says so and
// holds the table alone.
void write_report(const std::string& dir, const FitContext& context, const FitResult& fit, const FitStatistics& stats);

}  // namespace fit
