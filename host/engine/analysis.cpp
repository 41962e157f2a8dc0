#include "engine/analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "engine/error.h"
#include "engine/numbers.h"
#include "engine/operating_point_file.h"
#include "engine/predictor.h"

namespace hostsim {
namespace {

// A time step is kept while its truncation error allows this share of it.
constexpr double kShortestKeptStep = 0.9;

// The rows of one table: kept in it, or handed to the sink as they come
// with only the last one kept.
class Rows {
public:
    Rows(ResultTable& table, RowSink* sink) : table_(table), sink_(sink) {}
    // Once the columns are set.
    void begin() {
        if (sink_ != nullptr) sink_->begin(table_);
    }
    void add(std::vector<double> row) {
        ++table_.row_count;
        if (sink_ == nullptr) {
            table_.rows.push_back(std::move(row));
            return;
        }
        sink_->row(row);
        table_.rows.assign(1, std::move(row));
    }

private:
    ResultTable& table_;
    RowSink* sink_;
};

// The probes of one analysis, resolved once to what they read (device
// outputs looked up once per family run) and read at every point.
// The quantities of the analysis' measurements go into the table's samples
// at the same points.
struct Recorder {
    std::vector<Probe> probes;
    std::vector<System::ProbeSlot> slots;
    std::vector<System::ProbeSlot> measured;
    Samples& samples;

    Recorder(System& system, std::vector<Probe> p, const Netlist& netlist, ResultTable& table)
        : probes(std::move(p)), samples(table.measured), measured_probes_(measured_probes(netlist, table.analysis)) {
        for (const Probe& probe : measured_probes_) samples.labels.push_back(probe.label);
        samples.columns.resize(measured_probes_.size());
        resolve(system);
    }
    // Resolves the probes in `system`: the first, or that of the same
    // netlist at the next point of a .dc TEMP.
    void resolve(System& system) {
        slots.clear();
        measured.clear();
        for (const Probe& probe : probes) slots.push_back(system.resolve_probe(probe));
        for (const Probe& probe : measured_probes_) measured.push_back(system.resolve_probe(probe));
    }
    void real_row(const System& system, double abscissa, const std::vector<double>& x, Rows& rows) const {
        std::vector<double> row;
        row.reserve(slots.size() + 1);
        row.push_back(abscissa);
        for (const System::ProbeSlot& slot : slots) row.push_back(system.read(slot, x));
        rows.add(std::move(row));
        sample(abscissa, [&](const System::ProbeSlot& slot) { return system.read(slot, x); });
    }
    // AC quantities are measured by their magnitude, device outputs as they are.
    void ac_sample(const System& system, double frequency, const std::vector<std::complex<double>>& x) const {
        sample(frequency, [&](const System::ProbeSlot& slot) {
            const std::complex<double> v = system.read_ac(slot, x);
            return slot.kind == Probe::Kind::DeviceOutput ? v.real() : std::abs(v);
        });
    }

private:
    std::vector<Probe> measured_probes_;

    template <typename Read>
    void sample(double abscissa, const Read& read) const {
        if (measured.empty()) return;
        samples.abscissa.push_back(abscissa);
        for (std::size_t k = 0; k < measured.size(); ++k) samples.columns[k].push_back(read(measured[k]));
    }
};

std::vector<std::string> real_columns(const std::string& first, const std::vector<Probe>& probes) {
    std::vector<std::string> c{first};
    for (const Probe& p : probes) c.push_back(p.label);
    return c;
}

// `hold`: the .ic nodes are held at their values, as for a transient.
Carry dc_operating_point(Circuit& circuit, const OperatingPointFile& op, const RunOptions& options,
                         const std::string& what, int line, bool hold = false) {
    System dc(circuit, Family::Dc, op.path());
    std::vector<double> x(static_cast<std::size_t>(dc.size()), 0.0);
    dc.hold_initial_conditions(hold);
    dc.solve_dc(x, Point{}, what, line);
    if (!circuit.devices().empty()) dc.write_operating_points(op, options.outputs);
    return dc.carry(x);
}

ResultTable run_op(Circuit& circuit, const Analysis& a, const RunOptions& options) {
    ResultTable table;
    table.analysis = "op";
    Rows rows(table, options.sink);
    OperatingPointFile op(options.op_file, circuit);
    System dc(circuit, Family::Dc, op.path());
    const auto probes = probes_for(circuit, "op");
    Recorder recorder(dc, probes, circuit.netlist(), table);
    std::vector<double> x(static_cast<std::size_t>(dc.size()), 0.0);
    dc.solve_dc(x, Point{}, "DC operating point", a.line);
    if (!circuit.devices().empty()) dc.write_operating_points(op, options.outputs);
    table.columns = real_columns("point", probes);
    rows.begin();
    recorder.real_row(dc, 0.0, x, rows);
    if (options.listing != nullptr) {
        std::ostream& out = *options.listing;
        fmt::print(out, "DC operating point\n");
        for (std::size_t k = 0; k < probes.size(); ++k) {
            fmt::print(out, "  {:<24} {}\n", probes[k].label, format_number(table.rows[0][k + 1]));
        }
    }
    return table;
}

// .dc TEMP: every point the operating point of the circuit with the devices
// that set no TEMPAMB of their own at that temperature, solved afresh as
// .op solves it under .temp.
ResultTable run_temperature_sweep(const Circuit& circuit, const Analysis& a, const RunOptions& options) {
    ResultTable table;
    table.analysis = "dc";
    Rows rows(table, options.sink);
    const auto probes = probes_for(circuit, "dc");
    table.columns = real_columns(a.sweep_source, probes);
    rows.begin();
    std::optional<Recorder> recorder;
    const std::uint64_t count = a.points_to_run();
    for (std::uint64_t k = 0; k < count; ++k) {
        const double value = a.point(k);
        Netlist netlist = circuit.netlist();
        set_ambient(netlist, format_number(value), a.line);
        Circuit at(netlist, circuit.plugin());
        System dc(at, Family::Dc, "");
        if (recorder) {
            recorder->resolve(dc);
        } else {
            recorder.emplace(dc, probes, circuit.netlist(), table);
        }
        std::vector<double> x(static_cast<std::size_t>(dc.size()), 0.0);
        dc.solve_dc(x, Point{}, fmt::format("sweep at TEMP = {}", format_number(value)), a.line);
        recorder->real_row(dc, value, x, rows);
    }
    return table;
}

ResultTable run_dc(Circuit& circuit, const Analysis& a, const RunOptions& options) {
    if (a.sweep_source == kTemperatureSweep) return run_temperature_sweep(circuit, a, options);
    ResultTable table;
    table.analysis = "dc";
    Rows rows(table, options.sink);
    System dc(circuit, Family::Dc, "");
    const auto probes = probes_for(circuit, "dc");
    Recorder recorder(dc, probes, circuit.netlist(), table);
    table.columns = real_columns(a.sweep_source, probes);
    rows.begin();
    const int source = circuit.find_element(a.sweep_source);
    const std::uint64_t count = a.points_to_run();
    std::vector<double> x(static_cast<std::size_t>(dc.size()), 0.0);
    for (std::uint64_t k = 0; k < count; ++k) {
        const double value = a.point(k);
        dc.set_sweep(source, value);
        dc.solve_dc(x, Point{}, fmt::format("sweep at {} = {}", a.sweep_source, format_number(value)), a.line);
        recorder.real_row(dc, value, x, rows);
    }
    return table;
}

// A switch changes its state at a time point no later than this fraction of
// the finest step the user asks for (tstep, or tmax when smaller) after its
// control crosses its threshold.
constexpr double kSwitchResolution = 1e-3;

// What the predictor needs to know of each unknown of the system.
ExtrapolatedUnknowns extrapolated_unknowns(const System& tr, const Options& o) {
    ExtrapolatedUnknowns out;
    for (const Unknown& u : tr.unknowns()) out.internal.push_back(u.kind == UnknownKind::Internal ? 1 : 0);
    out.internal_floor = o.abstol;
    out.straight = tr.history_reaches_equations();
    return out;
}

// Extrapolates the accepted points `previous` and `x` by `ratio` of the step
// between them into `candidate`.  The devices whose history is seen first
// see the last accepted point at the new time, so what they keep from the
// first call of a time point belongs to an accepted solution, as without a
// predictor; a step request of theirs is the outcome.
NewtonOutcome predict(System& tr, const std::vector<double>& x, const std::vector<double>& previous,
                      const std::vector<double>& previous2, const Steps& steps, const Point& p,
                      const ExtrapolatedUnknowns& unknowns, std::vector<double>& candidate) {
    NewtonOutcome r;
    candidate.resize(x.size());
    tr.for_unknown_runs([&](std::size_t begin, std::size_t end) {
        extrapolate_run(x, previous, previous2, steps, unknowns, candidate, begin, end);
    });
    const auto request = tr.show_accepted_point(x, candidate, p);
    if (request.asked) return r.ask(request.step);
    return r;
}

// The initial point of a transient: its equations with all time
// derivatives zero and the .ic nodes held, started from the operating point;
// the nodes are released for the steps that follow.
std::vector<double> initial_point(System& tr, const Carry& operating_point, int line) {
    std::vector<double> x = tr.adopt(operating_point);
    tr.hold_initial_conditions(true);
    tr.solve_dc(x, Point{}, "initial point of .tran", line);
    tr.hold_initial_conditions(false);
    return x;
}

ResultTable run_tran(Circuit& circuit, const Analysis& a, const RunOptions& options, RunStatistics& stats) {
    ResultTable table;
    table.analysis = "tran";
    Rows rows(table, options.sink);
    const Options& o = circuit.options();
    // Under uic there is no operating point and no file of it: the devices'
    // Setup reads none and they start from the state their Init leaves.
    std::optional<OperatingPointFile> op;
    if (!a.uic) op.emplace(options.op_file, circuit);
    const std::string op_path = op ? op->path() : std::string();
    const Carry start = a.uic ? initial_voltages(circuit)
                              : dc_operating_point(circuit, *op, options, "DC operating point for .tran", a.line, true);

    System tr(circuit, Family::Transient, op_path, a.tstep, a.tstop, &start);
    const auto probes = probes_for(circuit, "tran");
    Recorder recorder(tr, probes, circuit.netlist(), table);
    table.columns = real_columns("time", probes);
    rows.begin();

    std::vector<double> x = a.uic ? tr.initial_conditions(start) : initial_point(tr, start, a.line);
    if (a.tstart == 0.0) recorder.real_row(tr, 0.0, x, rows);
    if (a.uic) {
        tr.start_history_at_initial_conditions(x);
    } else {
        tr.start_history(x, 0.0);
    }

    const double tstop = a.tstop;
    // The minimum step bounds the step from below, tmax from above; the
    // netlist reader refuses a tmax below the minimum step.
    const double hmin = a.min_step();
    const double tmax = std::max(a.tmax > 0.0 ? a.tmax : std::min(a.tstep, (tstop - a.tstart) / 50.0), hmin);
    const double switch_resolution = std::max(kSwitchResolution * std::min(a.tstep, tmax), hmin);
    const std::uint64_t budget = options.step_budget > 0 ? options.step_budget : a.step_budget();
    const std::vector<double> breaks = tr.breakpoints(tstop);
    const std::uint64_t most_points = transient_point_bound(a, breaks.size());
    std::size_t next_break = 0;
    double t = 0.0;
    const Integration second_order = o.gear ? Integration::Gear2 : Integration::Trapezoidal;
    Integration method = Integration::BackwardEuler;
    double previous_step = 0.0;
    double h = std::min(a.tstep, tstop / 100.0) / 10.0;
    h = std::min({h, tmax, 0.1 * breaks.front()});
    std::vector<double> candidate, x_previous, x_previous2;
    const ExtrapolatedUnknowns extrapolated = extrapolated_unknowns(tr, o);
    double step_before = 0.0;  // the step before previous_step, 0 after a corner
    // The first iterate of a step is extrapolated from the last two accepted
    // points, except for the first step and the step after a corner.
    bool predicting = false;
    double reported = -1.0;
    while (t < tstop) {
        if (stats.accepted_steps + stats.rejected_steps >= budget) {
            throw SimError(circuit.netlist().at(a.line),
                           fmt::format("transient analysis stopped at t = {} s: its budget of {} steps (accepted and "
                                       "rejected) is used up, the last step was {} s",
                                       format_number(t), budget, format_number(std::min(h, tmax))));
        }
        if (stats.accepted_steps >= most_points) {
            throw SimError(circuit.netlist().at(a.line),
                           fmt::format("transient analysis stopped at t = {} s: it has accepted {} time points, the "
                                       "most it may keep or write for its tstep and {} breakpoints; the last step was "
                                       "{} s",
                                       format_number(t), most_points, breaks.size(), format_number(previous_step)));
        }
        // Corners closer than half the smallest step to the present time count
        // as reached: two corners that differ only by rounding (those of
        // successive periods of a PULSE whose period is its width) would
        // otherwise ask for a step of 1e-21 s.
        while (next_break < breaks.size() && breaks[next_break] <= t + 0.5 * hmin) ++next_break;
        if (next_break >= breaks.size()) break;
        const double target = breaks[next_break];
        h = std::min(h, tmax);
        bool lands = false;
        if (t + h >= target - 0.5 * hmin) {
            h = target - t;
            lands = true;
        } else if (t + 2.0 * h > target) {
            h = 0.5 * (target - t);  // two even steps rather than a sliver
        }
        Point p;
        p.time = lands ? target : t + h;
        p.step = h;
        set_integration(p, method, h, previous_step);
        p.min_step = hmin;
        NewtonOutcome r;
        if (predicting) {
            x_previous2.resize(x.size());
            r = predict(tr, x, x_previous, x_previous2, {h, previous_step, step_before}, p, extrapolated, candidate);
        } else {
            candidate = x;
        }
        if (r.status != NewtonOutcome::Status::StepRequest) r = tr.newton(candidate, p, o.itl4);
        if (r.status == NewtonOutcome::Status::NotConverged && h <= hmin * 1.000001) {
            // The last resort at the smallest step, as for an operating point.
            // It helps where a device's first iterate lies far off, such as a
            // blocking junction that an inductor or a current source forces on.
            candidate = x;
            if (tr.gmin_stepping(candidate, p, o.itl4)) r.status = NewtonOutcome::Status::Converged;
        }
        stats.newton_iterations += static_cast<std::uint64_t>(r.iterations);
        if (r.status == NewtonOutcome::Status::StepRequest) {
            ++stats.step_requests;
            ++stats.rejected_steps;
            if (h <= hmin * 1.000001) {
                throw SimError(circuit.netlist().at(a.line),
                               fmt::format("transient analysis stopped at t = {} s: the device asks for a step below the "
                                           "minimum step {} s",
                                           format_number(t), format_number(hmin)));
            }
            const double asked = r.proposed_step;
            h = std::max(asked > 0.0 && asked < h ? asked : 0.5 * h, hmin);
            continue;
        }
        if (r.status != NewtonOutcome::Status::Converged) {
            ++stats.rejected_steps;
            if (h <= hmin * 1.000001) {
                const std::string who = r.worst >= 0 ? tr.unknowns()[static_cast<std::size_t>(r.worst)].name : "?";
                throw SimError(circuit.netlist().at(a.line),
                               fmt::format("transient analysis stopped at t = {} s: {} at the minimum step {} s "
                                           "(worst unknown {})",
                                           format_number(t),
                                           r.status == NewtonOutcome::Status::Singular ? "the matrix is singular"
                                                                                       : "Newton does not converge",
                                           format_number(hmin), who));
            }
            h = std::max(h / 8.0, hmin);
            method = Integration::BackwardEuler;
            continue;
        }
        // As in SPICE, a step is kept while the error allows at least 0.9 of
        // it, and the next step is the one the error allows (at most twice
        // this one): a safety margin on top took 8 % more steps than SPICE's
        // rule on a bank of charge-storage rectifiers.
        const double factor = tr.truncation_ratio(candidate, p, method);
        if (factor < kShortestKeptStep && h > hmin * 1.000001) {
            ++stats.rejected_steps;
            h = std::max(h * std::max(factor, 0.1), hmin);
            continue;
        }
        // A switch that the candidate would turn: the step is cut to end
        // just after its control's crossing, interpolated along the step.
        if (const auto crossing = tr.switch_crossing(x, candidate);
            crossing && (1.0 - *crossing) * h > switch_resolution && h > hmin * 1.000001) {
            ++stats.rejected_steps;
            h = std::max(*crossing * h + 0.5 * switch_resolution, hmin);
            continue;
        }
        // Accept.
        t = p.time;
        x_previous2.swap(x_previous);
        x_previous.swap(x);
        x.swap(candidate);
        tr.accept_judged(p);
        ++stats.accepted_steps;
        stats.smallest_step = stats.smallest_step == 0.0 ? h : std::min(stats.smallest_step, h);
        stats.largest_step = std::max(stats.largest_step, h);
        if (t >= a.tstart) recorder.real_row(tr, t, x, rows);
        if (options.progress && t / tstop - reported >= 0.01) {
            reported = t / tstop;
            options.progress(reported);
        }
        // A switch turns between this point and the next, a corner of the
        // circuit as a source's corner is.
        const bool switched = tr.update_switches(x) != nullptr;
        double next = h * std::clamp(factor, 0.1, 2.0);
        step_before = predicting ? previous_step : 0.0;
        previous_step = h;
        predicting = !lands && !switched;
        if (lands || switched) {
            // After a corner: backward Euler and a careful restart.
            method = Integration::BackwardEuler;
            const double gap = next_break + 1 < breaks.size() ? breaks[next_break + 1] - t : tstop - t;
            if (gap > 0.0) next = std::min(next, 0.1 * gap);
        } else {
            method = second_order;
        }
        h = std::max(next, hmin);
    }
    if (options.progress) options.progress(1.0);
    return table;
}

ResultTable run_ac(Circuit& circuit, const Analysis& a, const RunOptions& options) {
    ResultTable table;
    table.analysis = "ac";
    Rows rows(table, options.sink);
    OperatingPointFile op(options.op_file, circuit);
    const Carry start = dc_operating_point(circuit, op, options, "DC operating point for .ac", a.line);
    System ac(circuit, Family::Ac, op.path(), 0.0, 0.0, &start);
    const auto probes = probes_for(circuit, "ac");
    Recorder recorder(ac, probes, circuit.netlist(), table);
    table.columns = {"frequency"};
    for (const Probe& p : probes) {
        if (p.kind == Probe::Kind::DeviceOutput) {
            table.columns.push_back(p.label);
        } else if (options.ac_format == RunOptions::AcFormat::Cartesian) {
            table.columns.push_back("re(" + p.label + ")");
            table.columns.push_back("im(" + p.label + ")");
        } else if (options.ac_format == RunOptions::AcFormat::Decibel) {
            table.columns.push_back("db(" + p.label + ")");
            table.columns.push_back("phase(" + p.label + ")");
        } else {
            table.columns.push_back("mag(" + p.label + ")");
            table.columns.push_back("phase(" + p.label + ")");
        }
    }
    rows.begin();
    std::vector<std::complex<double>> x;
    const std::uint64_t count = a.points_to_run();
    for (std::uint64_t k = 0; k < count; ++k) {
        const double f = a.point(k);
        if (f < 0.0) break;
        ac.solve_ac(f, x);
        std::vector<double> row{f};
        for (const System::ProbeSlot& slot : recorder.slots) {
            const std::complex<double> v = ac.read_ac(slot, x);
            if (slot.kind == Probe::Kind::DeviceOutput) {
                row.push_back(v.real());
                continue;
            }
            if (options.ac_format == RunOptions::AcFormat::Cartesian) {
                row.push_back(v.real());
                row.push_back(v.imag());
            } else {
                row.push_back(options.ac_format == RunOptions::AcFormat::Decibel ? 20.0 * std::log10(std::abs(v))
                                                                                 : std::abs(v));
                row.push_back(std::arg(v) * 180.0 / std::numbers::pi);
            }
        }
        rows.add(std::move(row));
        recorder.ac_sample(ac, f, x);
    }
    return table;
}

}  // namespace

int ResultTable::column(const std::string& title) const {
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (columns[k] == title) return static_cast<int>(k);
    }
    return -1;
}

std::vector<double> ResultTable::values(const std::string& title) const {
    const int k = column(title);
    if (k < 0) throw SimError(fmt::format("no column '{}' in the {} results", title, analysis));
    std::vector<double> v;
    for (const auto& row : rows) v.push_back(row[static_cast<std::size_t>(k)]);
    return v;
}

std::uint64_t transient_point_bound(const Analysis& a, std::size_t breakpoints) {
    const auto intervals = static_cast<std::uint64_t>(std::ceil(a.tstop / a.tstep));
    return kBasePoints + kPointsPerInterval * (intervals + breakpoints);
}

std::vector<Probe> probes_for(const Circuit& circuit, const std::string& analysis) {
    std::vector<Probe> probes;
    std::unordered_set<std::string> labels;
    for (const PrintRequest& r : circuit.netlist().prints) {
        if (!r.analysis.empty() && r.analysis != analysis) continue;
        for (const Probe& p : r.probes) {
            if (labels.insert(p.label).second) probes.push_back(p);
        }
    }
    if (!probes.empty()) return probes;
    for (int i = 0; i < circuit.node_count(); ++i) {
        Probe p;
        p.kind = Probe::Kind::Voltage;
        p.node = circuit.node_name(i);
        p.label = "V(" + p.node + ")";
        probes.push_back(p);
    }
    for (const Element& e : circuit.netlist().elements) {
        if (e.type != 'V') continue;
        Probe p;
        p.kind = Probe::Kind::Current;
        p.element = e.name;
        p.label = "I(" + e.name + ")";
        probes.push_back(p);
    }
    return probes;
}

ResultTable run_analysis(Circuit& circuit, const Analysis& analysis, const RunOptions& options, RunStatistics* statistics) {
    RunStatistics local;
    RunStatistics& stats = statistics != nullptr ? *statistics : local;
    switch (analysis.kind) {
        case Analysis::Kind::Op: return run_op(circuit, analysis, options);
        case Analysis::Kind::Dc: return run_dc(circuit, analysis, options);
        case Analysis::Kind::Tran: return run_tran(circuit, analysis, options, stats);
        case Analysis::Kind::Ac: return run_ac(circuit, analysis, options);
    }
    throw SimError("unknown analysis");
}

}  // namespace hostsim
