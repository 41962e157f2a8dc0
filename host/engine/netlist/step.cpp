// .step: the values a .param name or the temperature takes over the runs of
// a sweep, as a range, by decades or octaves, or as a list.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/expression.h"
#include "engine/netlist/reader.h"
#include "engine/numbers.h"

namespace hostsim::netlist_reading {
namespace {

// Turns one .step line into a StepSweep of explicit values and appends it to n_.steps. define_step
// reads the optional spacing word and the name, then step_values expands the rest, either from a
// list or through range_of, whose Analysis counts and places the points. The steps already stored
// act as shared state: each new line may only use the room they leave under kMaxStepRuns, and may
// not repeat one of their names. first_step_point later reads the finished sweeps to give the
// settings of the first run.
constexpr const char* kStepUsage =
    ".step needs: [lin|dec|oct] [param] NAME start stop step|points, or [param] NAME list value ...";

// The sweep of `.step lin|dec|oct NAME start stop step|points`, as a .dc or
// .ac analysis counts and places its points.
Analysis range_of(const std::string& spacing, const Statement& s, std::size_t i) {
    const SourceLocation& where = s.where;
    // Here i is the index of the start value; exactly three tokens must remain, so a trailing
    // extra word is refused too.
    if (s.tokens.size() != i + 3) throw SimError(where, kStepUsage);
    const double start = number_at(s.tokens[i], where, ".step start");
    const double stop = number_at(s.tokens[i + 1], where, ".step stop");
    const double step = number_at(s.tokens[i + 2], where, spacing == "LIN" ? ".step step" : ".step points");
    Analysis a;
    if (spacing == "LIN") {
        // The quotient is negative when the step points away from stop: 0 to 5 by -1 gives -5 and
        // is refused, 5 to 0 by -1 gives 5 and passes. Equal start and stop give 0, which passes.
        if (step == 0.0 || (stop - start) / step < 0.0) {
            throw SimError(where, ".step step must be non-zero and lead from start to stop");
        }
        a.kind = Analysis::Kind::Dc;
        a.start = start;
        a.stop = stop;
        a.step = step;
        return a;
    }
    if (!(start > 0.0 && stop >= start)) throw SimError(where, fmt::format(".step {} needs 0 < start <= stop", to_lower(spacing)));
    // The bounds make the cast to int below exact; written as a negation, the test also refuses a
    // NaN.
    if (!(step >= 1.0 && step <= 1e6) || step != std::floor(step)) {
        throw SimError(where, ".step points must be a whole number from 1 to 1000000");
    }
    a.kind = Analysis::Kind::Ac;
    a.spacing = spacing == "DEC" ? Analysis::Spacing::Dec : Analysis::Spacing::Oct;
    a.points = static_cast<int>(step);
    a.fstart = start;
    a.fstop = stop;
    return a;
}

SimError too_many_runs(const SourceLocation& where) {
    return SimError(where, fmt::format(".step lines make more than {} runs", kMaxStepRuns));
}

// The values of the line from tokens[i] on: "list v ..." or a range; at
// most `room` of them, or the .step lines make too many runs.
std::vector<double> step_values(const std::string& spacing, const Statement& s, std::size_t i, std::uint64_t room) {
    const SourceLocation& where = s.where;
    std::vector<double> values;
    if (i < s.tokens.size() && to_upper(s.tokens[i]) == "LIST") {
        // The spacing is LIN by default, so a list after an explicit lin is accepted as well,
        // while dec and oct have no meaning for one.
        if (spacing != "LIN" || i + 1 >= s.tokens.size()) throw SimError(where, kStepUsage);
        if (s.tokens.size() - i - 1 > room) throw too_many_runs(where);
        for (std::size_t k = i + 1; k < s.tokens.size(); ++k) values.push_back(number_at(s.tokens[k], where, ".step value"));
        return values;
    }
    const Analysis a = range_of(spacing, s, i);
    // Counted before the loop, so an oversized range is refused without its values being built.
    const std::uint64_t count = a.points_to_run();
    if (count > room) throw too_many_runs(where);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double v = a.point(k);
        if (v < 0.0) break;
        values.push_back(v);
    }
    return values;
}

// How many runs the .step lines before this one make together.
std::uint64_t runs_of(const std::vector<StepSweep>& steps) {
    // Sweeps multiply: lines of 3 and 4 values make 12 runs. With no earlier line the product
    // stays 1, which leaves the first line the whole limit.
    std::uint64_t runs = 1;
    for (const StepSweep& step : steps) runs *= step.values.size();
    return runs;
}

}  // namespace

void Reader::define_step(const Statement& s) {
    const Tokens& t = s.tokens;
    std::size_t i = 1;
    std::string spacing = "LIN";
    // A first word dec is taken as the spacing; for a parameter of that name, `param` or a spacing
    // word has to come before it.
    if (i < t.size() && (to_upper(t[i]) == "LIN" || to_upper(t[i]) == "DEC" || to_upper(t[i]) == "OCT")) {
        spacing = to_upper(t[i++]);
    }
    if (i < t.size() && to_upper(t[i]) == "PARAM") ++i;
    if (i >= t.size()) throw SimError(s.where, kStepUsage);
    StepSweep sweep;
    sweep.name = to_upper(t[i++]);
    sweep.line = s.line.line;
    if (!is_parameter_name(sweep.name)) {
        throw SimError(s.where, fmt::format(".step: bad name '{}' (a .param name or temp)", excerpt(t[i - 1])));
    }
    for (const StepSweep& other : n_.steps) {
        if (other.name == sweep.name) {
            throw SimError(s.where, fmt::format(".step {} given twice (first at {})", to_lower(sweep.name),
                                                n_.at(other.line).text()));
        }
    }
    // Integer division rounds down, so the product stays within the limit: after lines of 10 and 5
    // values, this one may have kMaxStepRuns / 50.
    sweep.values = step_values(spacing, s, i, kMaxStepRuns / runs_of(n_.steps));
    if (sweep.name == kTemperatureSweep) {
        // A list may hold its values in any order, so the lowest is searched for.
        const auto coldest = std::min_element(sweep.values.begin(), sweep.values.end());
        if (*coldest < kAbsoluteZero) {
            throw SimError(s.where, fmt::format(".step temp: {} lies below {} degrees Celsius", format_number(*coldest),
                                                format_number(kAbsoluteZero)));
        }
    }
    n_.steps.push_back(std::move(sweep));
}

}  // namespace hostsim::netlist_reading

namespace hostsim {

// The points follow the order of the .step lines; without any the result is empty. Each sweep must
// hold at least one value, as front() requires.
StepPoint first_step_point(const std::vector<StepSweep>& steps) {
    StepPoint point;
    for (const StepSweep& sweep : steps) point.push_back({sweep.name, sweep.values.front(), sweep.line});
    return point;
}

}  // namespace hostsim
