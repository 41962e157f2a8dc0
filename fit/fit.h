// The staged fit of a datasheet: forward, capacitance, thermal, then
// recovery with the rest fixed, each from closed-form starts, on a pool of
// threads.  The result is the same for any number of threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "datasheet.h"
#include "figures.h"
#include "thread_pool.h"

namespace fit {

// One figure of the datasheet against the model.
struct FigureResult {
    Figure figure;
    std::string condition;  // as the datasheet file gives it
    double datasheet = 0.0;
    double model = NAN;     // NaN when the simulator could not solve it
    double tolerance = 0.0;

    double error() const { return (model - datasheet) / datasheet; }
    bool met() const { return std::isfinite(model) && std::abs(error()) <= tolerance; }
};

struct FitContext {
    const Datasheet& datasheet;
    const Simulator& simulator;
    ThreadPool& pool;
};

struct FitResult {
    Part part;
    std::vector<FigureResult> figures;
};

FitResult fit_datasheet(const FitContext& context);

// Every figure of the datasheet for a given part, in datasheet order.
std::vector<FigureResult> evaluate_figures(const FitContext& context, const Part& part);

// The condition texts of the figures, as the datasheet writes them.
std::string forward_condition(double tj, double current);
std::string recovery_condition(const RecoveryCondition& c);

}  // namespace fit
