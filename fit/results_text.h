// The texts of a fit's results: the table of figures (the part file's
// header and the report share it), the part file and the lines of misses.
#pragma once

#include <string>
#include <vector>

#include "fit.h"

namespace fit {

struct FitStatistics {
    double seconds = 0.0;
    std::uint64_t simulations = 0;
    std::uint64_t unsolved = 0;
    unsigned threads = 1;
};

// One row per figure: figure, condition, datasheet, model, error,
// tolerance, met.
inline constexpr const char* kTableHeader[] = {"figure", "condition", "datasheet", "model", "error", "tolerance", "met"};
std::vector<std::vector<std::string>> figure_rows(const std::vector<FigureResult>& figures);

std::string part_file_text(const Datasheet& d, const FitResult& fit, const FitStatistics& stats);
// "missed KEY (CONDITION): model X against datasheet Y", one per missed figure.
std::vector<std::string> miss_lines(const std::vector<FigureResult>& figures);
std::string value_text(double v, const char* unit);

}  // namespace fit
