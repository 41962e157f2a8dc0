/*
 * Takes .meas results from the recorded points of an analysis, treating each quantity as straight
 * lines between neighbouring points. Before a run, measured_probes gives the quantities to record;
 * afterwards take_measurement evaluates one measurement against those samples, by interpolation,
 * window sums, a search for crossings or an expression. Expressions read the results passed in as
 * earlier, so measurements must be taken in order and their results collected. What cannot be
 * measured is thrown internally as Unmeasurable and returned as a result without a value but with
 * a message, so one failed measurement does not stop the others.
 */
#include "engine/measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/expression.h"
#include "engine/numbers.h"

namespace hostsim {
namespace {

// Stands for an absent FROM, TO or delay, so the comparisons need no special case for an open end.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Abscissas this close to the range's end, relative to its magnitude, lie on it.
constexpr double kRoundingSlack = 1e-12;

// Why a measurement cannot be taken from the points of its run.
struct Unmeasurable {
    // Caught in take_measurement, which puts the measurement's name and line around this text.
    std::string why;
};

// One quantity against the abscissa, as straight lines between the points.
struct Trace {
    // Both are references into the Samples, so a Trace must not outlive them.
    const std::vector<double>& x;
    const std::vector<double>& y;
};

// A label that was not recorded raises SimError from column, which take_measurement does not turn
// into a failed result.
Trace trace_of(const Samples& s, const Probe& p) { return {s.abscissa, s.column(p.label)}; }

// A segment of no width yields its later value instead of dividing by zero. crossing_at passes the
// axes swapped to get an abscissa from a level.
double along(double x0, double y0, double x1, double y1, double at) {
    return x1 == x0 ? y1 : y0 + (y1 - y0) * (at - x0) / (x1 - x0);
}

// The value at abscissa `at`, on the first segment that holds it.  An `at`
// that misses an end of the range by rounding alone (the first point of a
// .tran after tstart lies an ulp past it) takes that end.
double value_at(const Trace& t, double at) {
    if (t.x.empty()) throw Unmeasurable{"the analysis recorded no point"};
    const auto [lo, hi] = std::minmax_element(t.x.begin(), t.x.end());
    // For a range of 0 to 1e-3 the slack is 1e-15; anything further out is reported as outside the
    // range.
    const double slack = kRoundingSlack * std::max(std::fabs(*lo), std::fabs(*hi));
    if (at < *lo && at >= *lo - slack) at = *lo;
    if (at > *hi && at <= *hi + slack) at = *hi;
    for (std::size_t i = 0; i < t.x.size(); ++i) {
        if (t.x[i] == at) return t.y[i];
        // Taking min and max of the two ends lets a sweep that runs downwards work as well.
        if (i > 0 && std::min(t.x[i - 1], t.x[i]) <= at && at <= std::max(t.x[i - 1], t.x[i])) {
            return along(t.x[i - 1], t.y[i - 1], t.x[i], t.y[i], at);
        }
    }
    throw Unmeasurable{fmt::format("{} lies outside the analysis' range {} to {}", format_number(at),
                                   format_number(*lo), format_number(*hi))};
}

// The trapezoids of the quantity and of its square between FROM and TO,
// with the ends interpolated, and its extremes there.
struct WindowSums {
    double integral = 0.0;
    double squares = 0.0;
    double span = 0.0;
    // The extremes start inverted, so min > max after the sums means that nothing fell inside the
    // window.
    double min = kInfinity;
    double max = -kInfinity;
};

WindowSums window_sums(const Trace& t, double from, double to) {
    WindowSums w;
    auto extremes = [&w](double y) {
        w.min = std::min(w.min, y);
        w.max = std::max(w.max, y);
    };
    // A single point forms no segment, so the loop below would miss it; it has extremes but no
    // area or span.
    if (t.x.size() == 1 && from <= t.x[0] && t.x[0] <= to) extremes(t.y[0]);
    for (std::size_t i = 1; i < t.x.size(); ++i) {
        const double x0 = t.x[i - 1], x1 = t.x[i], y0 = t.y[i - 1], y1 = t.y[i];
        // Clips the segment to the window. With points (0, 0) and (2, 4) and FROM=1, lo is 1 and
        // hi 2, the end values are 2 and 4, and the segment adds 3 to the integral, 10 to the
        // squares and 1 to the span. If lo equals hi, only the extremes gain.
        const double lo = std::max(std::min(x0, x1), from), hi = std::min(std::max(x0, x1), to);
        if (lo > hi) continue;
        const double ya = along(x0, y0, x1, y1, lo), yb = along(x0, y0, x1, y1, hi);
        extremes(ya);
        extremes(yb);
        w.integral += 0.5 * (ya + yb) * (hi - lo);
        w.squares += 0.5 * (ya * ya + yb * yb) * (hi - lo);
        w.span += hi - lo;
    }
    return w;
}

WindowSums window_of(const Measurement& m, const Samples& s) {
    const WindowSums w = window_sums(trace_of(s, m.probe), m.from.value_or(-kInfinity), m.to.value_or(kInfinity));
    // Also reached when FROM is greater than TO, since each segment then clips to nothing.
    if (w.min > w.max) throw Unmeasurable{"no point lies between FROM and TO"};
    // Only these two divide by the span; the other kinds accept a window of zero width.
    const bool needs_span = m.kind == Measurement::Kind::Avg || m.kind == Measurement::Kind::Rms;
    if (needs_span && w.span == 0.0) throw Unmeasurable{"the range between FROM and TO has no width"};
    return w;
}

double statistic(const Measurement& m, const Samples& s) {
    const WindowSums w = window_of(m, s);
    switch (m.kind) {
        case Measurement::Kind::Avg: return w.integral / w.span;
        case Measurement::Kind::Rms: return std::sqrt(w.squares / w.span);
        case Measurement::Kind::Min: return w.min;
        case Measurement::Kind::Max: return w.max;
        case Measurement::Kind::Pp: return w.max - w.min;
        default: return w.integral;
    }
}

const char* edge_word(Crossing::Edge e) {
    switch (e) {
        case Crossing::Edge::Rise: return "RISE";
        case Crossing::Edge::Fall: return "FALL";
        case Crossing::Edge::Cross: return "CROSS";
    }
    return "";
}

// Arriving exactly at the level counts, leaving it does not, so a point on the level is not
// counted twice: with level 1, the values 0, 1, 2 give one rise, on the first segment.
bool passes(Crossing::Edge e, double y0, double y1, double level) {
    const bool rise = y0 < level && y1 >= level;
    const bool fall = y0 > level && y1 <= level;
    if (e == Crossing::Edge::Rise) return rise;
    if (e == Crossing::Edge::Fall) return fall;
    return rise || fall;
}

// The abscissa where the crossing happens, searched between `from` and `to`.
double crossing_at(const Samples& s, const Crossing& c, double from, double to) {
    // A fixed abscissa is returned as it stands, without regard to the window, the delay or any
    // samples.
    if (c.at) return *c.at;
    const Trace t = trace_of(s, c.probe);
    // Crossings before the delay are skipped without being counted, so the count starts after it.
    from = std::max(from, c.delay.value_or(-kInfinity));
    int seen = 0;
    double last = 0.0;
    for (std::size_t i = 1; i < t.x.size(); ++i) {
        if (!passes(c.edge, t.y[i - 1], t.y[i], c.level)) continue;
        // passes() guarantees that the two values differ, so this interpolates properly: level 1
        // between (2, 0) and (4, 4) gives 2.5.
        const double x = along(t.y[i - 1], t.x[i - 1], t.y[i], t.x[i], c.level);
        if (x < from || x > to) continue;
        last = x;
        // A count of 0 asks for the last crossing; seen is at least 1 here, so it never matches
        // and the loop runs to the end.
        if (++seen == c.count) return x;
    }
    if (c.count == 0 && seen > 0) return last;
    const std::string asked = c.count == 0 ? "LAST" : std::to_string(c.count);
    const std::string condition =
        fmt::format("{}={} ({}={})", c.probe.label, format_number(c.level), edge_word(c.edge), asked);
    if (seen == 0) throw Unmeasurable{condition + " is never met"};
    throw Unmeasurable{fmt::format("{} is met only {} time{}", condition, seen, seen == 1 ? "" : "s")};
}

double when_of(const Measurement& m, const Samples& s) {
    return crossing_at(s, m.when, m.from.value_or(-kInfinity), m.to.value_or(kInfinity));
}

double parameter(const Measurement& m, const std::vector<MeasureResult>& earlier) {
    const NameLookup lookup = [&](const std::string& upper) {
        // The evaluator hands names over in upper case, while results are looked up in lower case.
        // Searching from the back makes the latest result win where a name occurs twice.
        const std::string name = to_lower(upper);
        const auto it = std::find_if(earlier.rbegin(), earlier.rend(), [&](const MeasureResult& r) { return r.name == name; });
        if (it == earlier.rend()) throw Unmeasurable{fmt::format("'{}' is no earlier measurement", excerpt(name))};
        if (!it->value) throw Unmeasurable{fmt::format("it reads {}, which failed", name)};
        return *it->value;
    };
    try {
        return evaluate_expression(m.expression, lookup, SourceLocation{});
    } catch (const SimError& e) {
        // Malformed expressions and divisions by zero thus become an ordinary failed measurement;
        // the location left empty above is supplied later by failed().
        throw Unmeasurable{e.what()};
    }
}

double measured_value(const Measurement& m, const Samples& s, const std::vector<MeasureResult>& earlier) {
    using Kind = Measurement::Kind;
    switch (m.kind) {
        case Kind::FindAt: return value_at(trace_of(s, m.probe), m.at);
        case Kind::FindWhen: return value_at(trace_of(s, m.probe), when_of(m, s));
        case Kind::When: return when_of(m, s);
        case Kind::TrigTarg: {
            // The trigger is sought first, so its failure is the one reported when both are
            // missing. Both searches cover the whole run, and the difference is negative when the
            // target comes before the trigger.
            const double trig = crossing_at(s, m.when, -kInfinity, kInfinity);
            return crossing_at(s, m.target, -kInfinity, kInfinity) - trig;
        }
        case Kind::Param: return parameter(m, earlier);
        default: return statistic(m, s);
    }
}

MeasureResult failed(const Measurement& m, const Netlist& n, const std::string& why) {
    // The SimError is never thrown; it is built only to get its message text with the netlist
    // location.
    return {m.name, std::nullopt, SimError(n.at(m.line), fmt::format(".meas {} failed: {}", m.name, why)).what(), m.line};
}

}  // namespace

const std::vector<double>& Samples::column(const std::string& label) const {
    const auto it = std::find(labels.begin(), labels.end(), label);
    if (it == labels.end()) throw SimError(fmt::format("no measured quantity '{}'", label));
    return columns[static_cast<std::size_t>(it - labels.begin())];
}

// Must name each probe that measured_value reads for this kind, or column would not find it.
// Crossings given as a fixed abscissa need none. The pointers lead into m, which must outlive
// them.
std::vector<const Probe*> probes_of(const Measurement& m) {
    using Kind = Measurement::Kind;
    std::vector<const Probe*> probes;
    if (m.kind != Kind::When && m.kind != Kind::TrigTarg && m.kind != Kind::Param) probes.push_back(&m.probe);
    const bool searches = m.kind == Kind::FindWhen || m.kind == Kind::When || m.kind == Kind::TrigTarg;
    if (searches && !m.when.at) probes.push_back(&m.when.probe);
    if (m.kind == Kind::TrigTarg && !m.target.at) probes.push_back(&m.target.probe);
    return probes;
}

std::vector<Probe> measured_probes(const Netlist& n, const std::string& analysis) {
    std::vector<Probe> probes;
    std::unordered_set<std::string> labels;
    for (const Measurement& m : n.measurements) {
        if (m.analysis != analysis) continue;
        for (const Probe* p : probes_of(m)) {
            // Two measurements of the same label share one column, at the place where the label
            // was first used.
            if (labels.insert(p->label).second) probes.push_back(*p);
        }
    }
    return probes;
}

MeasureResult take_measurement(const Measurement& m, const Samples& samples, const std::vector<MeasureResult>& earlier,
                               const Netlist& n) {
    try {
        const double value = measured_value(m, samples, earlier);
        // An overflow or a NaN in the arithmetic is reported as a failure, so a result that has a
        // value is finite.
        if (!std::isfinite(value)) return failed(m, n, "the value is not a finite number");
        return {m.name, value, {}, m.line};
    } catch (const Unmeasurable& u) {
        return failed(m, n, u.why);
    }
}

// For a measurement whose analysis never ran, giving it the same form as other failures.
MeasureResult unmeasured(const Measurement& m, const Netlist& n) {
    return failed(m, n, fmt::format("the netlist runs no .{} analysis", m.analysis));
}

// Prints only the outcome; the reason for a failure stays in the result's message.
std::string measure_line(const MeasureResult& r) {
    return r.value ? fmt::format("{} = {}", r.name, *r.value) : fmt::format("{} = failed", r.name);
}

}  // namespace hostsim
