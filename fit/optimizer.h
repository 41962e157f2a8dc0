// Least squares over a few device parameters with NLopt's derivative-free
// methods: the figures move in small steps as parameters change (the
// simulator's step events), which a gradient method does not cope with.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "part.h"

namespace fit {

enum class Scale { Linear, Log };

// A parameter the fit moves, within the range table's bounds (a log scale
// starts at `floor` where the table's lower bound is 0).
struct FreeParameter {
    Param param;
    Scale scale = Scale::Linear;
    double floor = 0.0;
};

// The residuals of a trial part, each relative and divided by its figure's
// tolerance; nothing when the part could not be simulated.
using Residuals = std::function<std::optional<std::vector<double>>(const Part&)>;

// A residual that stands for a figure the simulator could not produce.
inline constexpr double kUnsolvedResidual = 1e3;

struct Search {
    int evaluations = 200;
    double relative_tolerance = 1e-8;  // of the internal coordinates
    double first_step = 0.1;           // relative (log scale: in its logarithm)
};

struct SearchResult {
    Part part;
    double cost = 0.0;  // the sum of squared residuals
    int evaluations = 0;
};

// Minimises the sum of squared residuals from `start` (whose values of the
// free parameters are the starting point) by NLopt's Sbplx.
SearchResult least_squares(const Part& start, const std::vector<FreeParameter>& free, const Residuals& residuals,
                           const Search& search);

double sum_of_squares(const std::optional<std::vector<double>>& residuals, std::size_t count);

}  // namespace fit
