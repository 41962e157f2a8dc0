/*
 * Runs a netlist given as text through the engine and gathers its tables, step statistics and
 * measurements in one Simulation for tests to query. The netlist is parsed first, then the plug-in
 * loaded if a path is given, and the circuit built from both. Error tests go the same way:
 * expect_errors calls error_of, which calls simulate and keeps the message of a SimError. Lookups
 * that find nothing throw std::runtime_error instead, which error_of does not catch.
 */
#include "helpers.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/error.h"

namespace hostsim::test {

const ResultTable& Simulation::table(const std::string& analysis) const {
    for (const auto& t : tables) {
        // With several analyses of one kind the first table wins.
        if (t.analysis == analysis) return t;
    }
    throw std::runtime_error("no " + analysis + " results");
}

const MeasureResult& Simulation::measurement(const std::string& name) const {
    for (const auto& m : measurements) {
        if (m.name == name) return m;
    }
    throw std::runtime_error("no measurement " + name);
}

Simulation simulate(const std::string& text, const std::string& plugin_path, RunOptions options) {
    Simulation run;
    // Error cases match places such as "test.cir:3" against this name.
    run.netlist = std::make_unique<Netlist>(parse_netlist(text, "test.cir"));
    if (!plugin_path.empty()) run.plugin = std::make_unique<PluginLibrary>(plugin_path);
    // Netlist and plug-in sit on the heap, so their addresses hold when the Simulation is moved.
    run.circuit = std::make_unique<Circuit>(*run.netlist, run.plugin.get());
    NetlistRun result = run_netlist(*run.circuit, options);
    for (AnalysisResult& a : result.analyses) {
        // Pushed in pairs: tables[k] and stats[k] belong to the same analysis.
        run.tables.push_back(std::move(a.table));
        run.stats.push_back(a.stats);
    }
    run.measurements = std::move(result.measurements);
    return run;
}

std::string error_of(const std::string& text, const std::string& plugin_path) {
    try {
        simulate(text, plugin_path);
    } catch (const SimError& e) {
        return e.what();
    }
    return "";
}

void expect_errors(std::span<const ErrorCase> cases, const std::string& plugin_path) {
    for (const ErrorCase& c : cases) {
        const std::string message = error_of(c.text, plugin_path);
        EXPECT_NE(message.find(c.where), std::string::npos) << c.text << "\n -> " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << "\n -> " << message;
    }
}

double sample(const ResultTable& t, const std::string& y, double x) {
    const int col = t.column(y);
    if (col < 0) throw std::runtime_error("no column " + y);
    for (std::size_t k = 1; k < t.rows.size(); ++k) {
        const double x0 = t.rows[k - 1][0], x1 = t.rows[k][0];
        // The first interval that holds x is used, so abscissas must ascend. Rows (1, 10) and (3,
        // 20) at x = 1.5 give 10 + 10 x 0.5 / 2 = 12.5; an interval of zero width gives its later
        // value.
        if (x >= x0 && x <= x1) {
            const double y0 = t.rows[k - 1][static_cast<std::size_t>(col)], y1 = t.rows[k][static_cast<std::size_t>(col)];
            return x1 > x0 ? y0 + (y1 - y0) * (x - x0) / (x1 - x0) : y1;
        }
    }
    throw std::runtime_error("abscissa outside the table");
}

}  // namespace hostsim::test
