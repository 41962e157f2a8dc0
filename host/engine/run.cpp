/*
 * Runs a netlist's analyses one after another on the same circuit and collects each table, its
 * statistics and the measurements read from it. Measurements follow the analysis whose kind they
 * name, and those whose kind never ran are appended last.
 */
#include "engine/run.h"

#include <algorithm>

namespace hostsim {
const char* kind_name(Analysis::Kind kind) {
    switch (kind) {
        case Analysis::Kind::Op: return "op";
        case Analysis::Kind::Dc: return "dc";
        case Analysis::Kind::Tran: return "tran";
        case Analysis::Kind::Ac: return "ac";
    }
    return "";
}

namespace {

void measure(const Netlist& n, const ResultTable& table, std::vector<MeasureResult>& results) {
    for (const Measurement& m : n.measurements) {
        // The results gathered so far, those of earlier analyses included, are passed along with
        // the table, so the order of the list matters.
        if (m.analysis == table.analysis) results.push_back(take_measurement(m, table.measured, results, n));
    }
}

}  // namespace

bool NetlistRun::any_failed() const {
    return std::any_of(measurements.begin(), measurements.end(), [](const MeasureResult& r) { return !r.value; });
}

NetlistRun run_netlist(Circuit& circuit, RunOptions options, const RunHooks& hooks) {
    const Netlist& n = circuit.netlist();
    NetlistRun run;
    for (std::size_t k = 0; k < n.analyses.size(); ++k) {
        // Sets the sink in this function's own copy of the options; the caller's stay as they
        // were.
        if (hooks.sink) options.sink = hooks.sink(k);
        AnalysisResult result;
        result.table = run_analysis(circuit, n.analyses[k], options, &result.stats);
        measure(n, result.table, run.measurements);
        // Must come before the move below, which empties the result.
        if (hooks.done) hooks.done(k, result);
        run.analyses.push_back(std::move(result));
    }
    for (const Measurement& m : n.measurements) {
        const bool runs = std::any_of(n.analyses.begin(), n.analyses.end(),
                                      [&](const Analysis& a) { return m.analysis == kind_name(a.kind); });
        if (!runs) run.measurements.push_back(unmeasured(m, n));
    }
    return run;
}

}  // namespace hostsim
