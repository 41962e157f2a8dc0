// hostsim: the reference host of the device plug-in.  Reads a netlist, runs
// its analyses with the plug-in's devices in the circuit and writes CSV.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/device_loads.h"
#include "engine/error.h"
#include "engine/netlist.h"
#include "engine/output.h"
#include "engine/plugin.h"
#include "engine/run.h"
#include "engine/stepping.h"
#include "engine/thread_pool.h"
#include "engine/user_files.h"
#include "exit_codes.h"

namespace {

// Follows the /proc/self/exe link to the running program and names the library in the lib folder
// beside the program's own: a program at /opt/h/bin/hostsim gives /opt/h/lib/libdiode_udm.so. The
// path is only composed as text, so nothing here tells whether the library exists. When the link
// cannot be read, the bare file name is the answer.
std::string default_plugin_path() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "libdiode_udm.so";
    return (exe.parent_path() / ".." / "lib" / "libdiode_udm.so").lexically_normal().string();
}

// Writes the tables of --list to standard output. The heading takes pins 0 and 1 by index, so the
// plug-in must declare at least two pins.
void print_schema(const hostsim::PluginLibrary& plugin) {
    fmt::print("Device plug-in {} (interface version {})\n\n", plugin.path(), plugin.version());
    fmt::print("Pins (in order: D<name> <{}> <{}>):\n", plugin.pins()[0].name, plugin.pins()[1].name);
    for (const auto& p : plugin.pins()) fmt::print("  {:<12} {}\n", p.name, p.description);
    fmt::print("\nParameters (NAME=value on the device line):\n");
    fmt::print("  {:<12} {:<10} {}\n", "name", "default", "description");
    for (const auto& p : plugin.parameters()) fmt::print("  {:<12} {:<10} {}\n", p.name, p.default_text, p.description);
    fmt::print("\nOutputs (Dname:OUTPUT in .print):\n ");
    int column = 0;
    for (const auto& o : plugin.outputs()) {
        fmt::print(" {}", o.name);
        // Breaks the line after every tenth name. The space after the newline and the one before
        // each name give continued lines the same two-space indent as the first.
        if (++column % 10 == 0) fmt::print("\n ");
    }
    fmt::print("\n");
}

// Draws the bar over itself on standard error. It keeps no state between calls, so each call needs
// only the fraction done, from 0 to 1.
class ProgressBar {
public:
    void operator()(double fraction) {
        const int width = 40;
        // Rounds to the nearest cell: 0.5 gives 20.5, cut to 20, and 0.99 gives 40.1, cut to 40.
        // The fraction must not be negative, because a negative count would turn into a huge
        // string length in the cast below.
        const int filled = static_cast<int>(fraction * width + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, ' ');
        fmt::print(stderr, "\r  [{}] {:3.0f}%", bar, 100.0 * fraction);
        // The drawn bar is 49 characters wide, so 60 blanks wipe all of it, and the last return
        // leaves the cursor at the start of the line for the next message.
        if (fraction >= 1.0) fmt::print(stderr, "\r{:60}\r", "");
        std::fflush(stderr);
    }
};

// The file names of every analysis' CSV and PNG (empty where none is
// written), chosen before anything runs so that no file is written twice.
struct Outputs {
    // Both have one entry per analysis, in the order of netlist.analyses, so that one index k
    // serves all three.
    std::vector<std::string> csv, png;
    std::string measurements;  // with -o and .meas lines

    Outputs(const hostsim::Netlist& netlist, const std::string& csv_path, const std::string& png_path) {
        std::vector<std::string> kinds;
        for (const auto& analysis : netlist.analyses) kinds.push_back(hostsim::kind_name(analysis.kind));
        // Without -o a picture needs its CSV too: next to the PNG's name.
        const std::string csv_base = csv_path.empty() && !png_path.empty() ? png_path + ".csv" : csv_path;
        // Without a name the vector still gets its full length, filled with empty strings, so
        // callers may index it by analysis and test for empty.
        csv = csv_base.empty() ? std::vector<std::string>(kinds.size()) : hostsim::output_names(csv_base, kinds);
        png = png_path.empty() ? std::vector<std::string>(kinds.size()) : hostsim::output_names(png_path, kinds);
        // Tests csv_path and not csv_base: a CSV name that was only derived from the picture's
        // name brings no measurement file with it.
        if (!csv_path.empty() && !netlist.measurements.empty()) measurements = hostsim::measure_file_name(csv_path);
    }

    // Every file the run writes.
    std::vector<std::string> files() const {
        std::vector<std::string> all;
        for (const std::string& name : csv) {
            if (!name.empty()) all.push_back(name);
        }
        for (const std::string& name : png) {
            if (name.empty()) continue;
            all.push_back(name);
            // Each picture brings a plot script of its own, which has to take part in the clash
            // check like any other output.
            all.push_back(hostsim::plot_script_name(name));
        }
        if (!measurements.empty()) all.push_back(measurements);
        return all;
    }
};

// Why the run's outputs cannot be written as named: one of them names the
// same file as another or as a file of the netlist; empty when they can.
std::string output_clash(const std::vector<std::string>& files, const hostsim::Netlist& netlist) {
    // Checks each output against the netlist's files, then for what already stands at its path,
    // then against the outputs before it. Starting j below k compares each pair once: for three
    // files (0,1), (0,2) and (1,2). The first clash found is the one reported.
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string input = hostsim::netlist_file_at(files[k], netlist);
        if (!input.empty()) return fmt::format("the output '{}' is {}", files[k], input);
        // Refuses directories, symbolic links, devices and the like before any analysis runs.
        // writable_target() applies the same test when an OutputFile is opened, but by then the
        // simulation time could already be spent.
        const std::string kind = hostsim::non_regular_kind(files[k]);
        if (!kind.empty()) return fmt::format("the output '{}' is {}", files[k], kind);
        for (std::size_t j = 0; j < k; ++j) {
            // Compares files and not spellings, so "out.csv" and "./out.csv" clash even when
            // neither exists yet.
            if (hostsim::same_file(files[j], files[k])) {
                return fmt::format("the outputs '{}' and '{}' are one file", files[j], files[k]);
            }
        }
    }
    return {};
}


// What the run shows and writes as each analysis ends: its summary, its CSV
// (streamed to the file of -o, or written to standard output), its plot;
// then the measurements.
class Report {
public:
    // Keeps references to the first three arguments, so they must outlive the report; main()
    // declares them before it.
    Report(const hostsim::Netlist& netlist, const Outputs& outputs, const std::string& png_path, bool quiet)
        : netlist_(netlist), outputs_(outputs), png_path_(png_path), quiet_(quiet) {}

    // Rows that go to a file are written as they come, so that a long run
    // keeps none of them in memory.
    hostsim::RowSink* open(std::size_t k) {
        // Lets go of the previous analysis' file before the next one is opened. The pointer
        // returned belongs to file_ and holds until the next open(); it is null when analysis k
        // has no CSV name, and analysis_done() then prints the table instead.
        file_.reset();
        if (!outputs_.csv[k].empty()) file_ = std::make_unique<hostsim::CsvFile>(outputs_.csv[k]);
        return file_.get();
    }

    // Expects open(k) to have been called for the same k, since file_ is that analysis' file. The
    // file is finished first because the "wrote" message and the plot both rely on a complete CSV.
    void analysis_done(std::size_t k, const hostsim::AnalysisResult& result) {
        const hostsim::ResultTable& table = result.table;
        if (file_) file_->finish();
        summary(k, result);
        const std::string& csv = outputs_.csv[k];
        // Only a warning: the output below is produced all the same.
        if (table.columns.size() < 2) {
            fmt::print(stderr, "warning: {}: .{} records no quantity: the circuit has no node but ground and no voltage "
                               "source\n",
                       netlist_.at(netlist_.analyses[k].line).text(), hostsim::kind_name(netlist_.analyses[k].kind));
        }
        // Returning here skips no picture, because Outputs derives a CSV name whenever a PNG name
        // is given.
        if (csv.empty()) {
            hostsim::write_csv(table, std::cout);
            return;
        }
        wrote(csv);
        if (png_path_.empty()) return;
        const std::string& png = outputs_.png[k];
        std::string why;
        // A plot that fails is a warning and leaves the exit status alone, as the numbers are
        // already in the CSV.
        if (hostsim::plot_csv(table, csv, png, netlist_.title, why)) {
            wrote(png);
        } else {
            std::cerr << "warning: no plot " << png << ": " << why << "; the CSV " << csv << " is written\n";
        }
    }

    // One line each on standard output, the failed ones named on standard
    // error, and with -o the file of them.
    void measurements(const std::vector<hostsim::MeasureResult>& results) const {
        // All lines go out and are flushed before the first error is printed, so that the two
        // streams keep this order when they share a terminal or a log.
        for (const hostsim::MeasureResult& r : results) fmt::print("{}\n", hostsim::measure_line(r));
        std::fflush(stdout);
        for (const hostsim::MeasureResult& r : results) {
            // A result without a value is a failed measurement, and its failure text says why. The
            // exit status is not set here: main() takes it from the run's any_failed().
            if (!r.value) std::cerr << "hostsim: error: " << r.failure << '\n';
        }
        if (!outputs_.measurements.empty()) {
            // Gets the whole list, failed measurements included.
            hostsim::write_measure_file(results, outputs_.measurements);
            wrote(outputs_.measurements);
        }
    }

    // Reports on standard error, because standard output may be carrying the CSV itself.
    void wrote(const std::string& file) const {
        if (!quiet_) fmt::print(stderr, "wrote {}\n", file);
    }

    // The line that sums up analysis k's run on standard error; `prefix` leads it.
    void summary(std::size_t k, const hostsim::AnalysisResult& result, const std::string& prefix = "") const {
        // Only a transient has step and Newton counts to show; an operating point gets no line,
        // and the other analyses get their number of points. The count comes from row_count and
        // not from the stored rows, which need not be in memory when they were streamed to a file.
        if (quiet_) return;
        const hostsim::ResultTable& table = result.table;
        const hostsim::RunStatistics& stats = result.stats;
        const std::string where = netlist_.at(netlist_.analyses[k].line).text();
        if (table.analysis == "tran") {
            fmt::print(stderr,
                       "{}{}: {} points, {} steps accepted, {} steps rejected ({} by the device), {} Newton iterations, "
                       "steps {:.3g} s to {:.3g} s\n",
                       prefix, where, table.row_count, stats.accepted_steps, stats.rejected_steps, stats.step_requests,
                       stats.newton_iterations, stats.smallest_step, stats.largest_step);
        } else if (table.analysis != "op") {
            fmt::print(stderr, "{}{}: {} points\n", prefix, where, table.row_count);
        }
    }

private:

    // The references are not owned; file_ is, and it holds the CSV of the analysis now running, or
    // null when its rows go to standard output.
    const hostsim::Netlist& netlist_;
    const Outputs& outputs_;
    const std::string& png_path_;
    bool quiet_;
    std::unique_ptr<hostsim::CsvFile> file_;
};

// Each line of the text on standard error after `prefix`.
void print_prefixed(const std::string& text, const std::string& prefix) {
    // For "a\nb\n" the loop prints "a", moves begin to 2, prints "b", moves begin to 4 and stops,
    // so a final newline adds no empty line. The minimum turns "no newline found" into the end of
    // the text, which covers a last line without one. Empty text prints nothing.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        fmt::print(stderr, "{}{}\n", prefix, text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// What a .step sweep shows and writes, run after run in the order of its
// points: each run's listing, summaries and measurements with its values in
// front ("rl=3000 vout_avg = ..."), and its rows, in one CSV per analysis,
// with those values in the first columns.
class StepReport {
public:
    // Makes one slot per analysis in files_ and kept_, all empty until a run brings rows. The
    // points are held by reference and must outlive this object.
    StepReport(const hostsim::Netlist& netlist, const Outputs& outputs, const Report& report,
               const std::vector<hostsim::StepPoint>& points)
        : outputs_(outputs), report_(report), points_(points), files_(netlist.analyses.size()),
          kept_(netlist.analyses.size()) {}

    // Takes one completed run. It must be called in the order of the points, since rows and
    // measurements are appended as they arrive and nothing sorts them later.
    void run_done(std::size_t k, const hostsim::StepRun& run) {
        const std::string label = hostsim::step_label(points_[k]);
        for (const std::string& w : run.warnings) {
            // insert() reports whether the text was new, so a warning that every run repeats is
            // shown once for the sweep, and without a label.
            if (warned_.insert(w).second) std::cerr << "warning: " << w << '\n';
        }
        print_prefixed(run.messages, label + " ");
        print_prefixed(run.listing, label + " ");
        const auto& analyses = run.results.analyses;
        for (std::size_t a = 0; a < analyses.size(); ++a) {
            report_.summary(a, analyses[a], label + " ");
            // Puts the point's values in front of each row, which is what tells the runs apart
            // once they share one table.
            add_rows(a, hostsim::with_step_columns(analyses[a].table, points_[k]));
        }
        for (const hostsim::MeasureResult& r : run.results.measurements) {
            fmt::print("{} {}\n", label, hostsim::measure_line(r));
            if (!r.value) std::cerr << "hostsim: error: " << r.failure << " (at " << label << ")\n";
        }
        std::fflush(stdout);
        // One row of the measurement file: the point's values, then the results. finish() takes
        // the column names from the first point, so all points must list their quantities in the
        // same order.
        hostsim::MeasureRows& rows = measurements_.emplace_back();
        for (const hostsim::StepValue& v : points_[k]) rows.leading.push_back(v.value);
        rows.results = run.results.measurements;
        // Once set it stays set, so a later run without failures cannot hide an earlier one.
        failed_ = failed_ || run.results.any_failed();
    }

    // Closes the files (or writes the CSV on standard output without -o)
    // and writes the measurements' file, for the runs that came to their
    // end; returns whether a measurement failed.
    bool finish() {
        // Call it once, after the last run_done(). It also serves a sweep cut short by an error,
        // so it has to cope with analyses that never received a row.
        for (std::size_t a = 0; a < files_.size(); ++a) {
            if (outputs_.csv[a].empty()) {
                // No columns means that no run came to its end, and then not even a header is
                // printed.
                if (!kept_[a].columns.empty()) hostsim::write_csv(kept_[a], std::cout);
                continue;
            }
            if (files_[a] == nullptr) continue;  // no run came to its end
            files_[a]->finish();
            report_.wrote(outputs_.csv[a]);
            if (!outputs_.png[a].empty()) {
                std::cerr << "warning: no plot " << outputs_.png[a] << ": the runs of a .step are not drawn; the CSV "
                          << outputs_.csv[a] << " is written\n";
            }
        }
        if (!outputs_.measurements.empty()) {
            // front() needs at least one point. The file is written even if no run was completed,
            // and then holds no measurement rows.
            hostsim::write_measure_file(hostsim::step_names(points_.front()), measurements_, outputs_.measurements);
            report_.wrote(outputs_.measurements);
        }
        return failed_;
    }

private:
    // Collects one run's rows for analysis a, in memory when they are bound for standard output
    // and in the open file otherwise. The columns are those of the first run, so every later run
    // must bring the same ones.
    void add_rows(std::size_t a, const hostsim::ResultTable& wide) {
        if (outputs_.csv[a].empty()) {
            if (kept_[a].columns.empty()) {
                // The first table is taken whole for its columns; from later ones only the rows
                // are added.
                kept_[a] = wide;
            } else {
                kept_[a].rows.insert(kept_[a].rows.end(), wide.rows.begin(), wide.rows.end());
            }
            return;
        }
        // The file is opened when the first rows arrive, so a sweep whose first run fails creates
        // none here. begin() gets the table once, and later runs add rows only.
        if (files_[a] == nullptr) {
            files_[a] = std::make_unique<hostsim::CsvFile>(outputs_.csv[a]);
            files_[a]->begin(wide);
        }
        for (const std::vector<double>& row : wide.rows) files_[a]->row(row);
    }

    const Outputs& outputs_;
    const Report& report_;
    const std::vector<hostsim::StepPoint>& points_;
    // A null entry means no run has delivered rows for that analysis to a file yet; finish()
    // depends on this.
    std::vector<std::unique_ptr<hostsim::CsvFile>> files_;
    std::vector<hostsim::ResultTable> kept_;
    std::vector<hostsim::MeasureRows> measurements_;
    std::set<std::string> warned_;
    bool failed_ = false;
};

// Runs the netlist once per point of its .step lines, `jobs` runs at once;
// returns whether a measurement failed.
bool run_stepped(const hostsim::Netlist& netlist, const Outputs& outputs, const Report& report,
                 const hostsim::StepJob& job) {
    // Declared before the StepReport, which keeps a reference to it.
    const std::vector<hostsim::StepPoint> points = hostsim::step_points(netlist);
    StepReport steps(netlist, outputs, report, points);
    try {
        hostsim::run_steps(job, points, [&](std::size_t k, hostsim::StepRun& run) {
            steps.run_done(k, run);
            // Counts completed runs: of four points, the first gives 0.25 and the last 1.0, at
            // which ProgressBar wipes itself. The function is empty when no bar is wanted, hence
            // the test.
            if (job.options.progress) job.options.progress(static_cast<double>(k + 1) / static_cast<double>(points.size()));
        });
    } catch (const hostsim::SimError&) {
        // The runs before the failed one are written all the same.
        steps.finish();
        // Passes the original error on to main(), which prints it and exits with Failure. The
        // answer of finish() is dropped because the status is already decided.
        throw;
    }
    return steps.finish();
}

// A whole number from 1 on; CLI11's own range check prints the largest double.
const CLI::Validator at_least_one(
    [](std::string& text) -> std::string {
        // CLI11 takes an empty string as "valid" and any other as the complaint. from_chars
        // accepts neither a sign nor leading blanks, so "-3" and "+3" fail; "12x" fails because
        // reading stops before its end, "0" fails the last test, and a number too large for 64
        // bits comes back as an error.
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value >= 1) return {};
        return fmt::format("'{}' is not a whole number from 1", text);
    },
    "N >= 1");

}  // namespace

// Parses the command line, settles and checks all output names, then runs either a .step sweep or
// a single pass over the analyses. Each way out goes through exit_status(), so the codes match the
// table that --help prints.
int main(int argc, char** argv) {
    CLI::App app{"hostsim - a small circuit simulator that drives the power-diode device plug-in"};
    std::string netlist_path;
    std::string plugin_path = default_plugin_path();
    std::string csv_path;
    std::string png_path;
    std::string op_file;
    std::string ac_format = "polar";
    bool list = false;
    bool quiet = false;
    bool no_progress = false;
    // Zero stands for "not given". at_least_one refuses a typed 0, so the two cannot be confused.
    std::uint64_t max_steps = 0;
    // hardware_concurrency() may return 0 when the number is unknown; the maximum keeps at least
    // one run going.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    unsigned threads = 0;  // none named: hostsim::device_threads() chooses
    // Not marked as required, because --list works without a netlist; its absence is checked by
    // hand further down.
    app.add_option("netlist", netlist_path, "netlist file (SPICE syntax)");
    app.add_option("--plugin", plugin_path, "device plug-in to load")->capture_default_str();
    app.add_option("-o,--output", csv_path,
                   "write results to this CSV file (several analyses: NAME.<analysis>.csv, numbered NAME.dc1.csv, "
                   "NAME.dc2.csv, ... for several of one kind)");
    app.add_option("--plot", png_path, "draw the results into this PNG with gnuplot");
    app.add_option("--op-file", op_file, "keep the device operating-point file under this name");
    app.add_option("--ac-format", ac_format, "AC columns: polar (magnitude, phase in degrees), cartesian (re, im) or db")
        ->check(CLI::IsMember({"polar", "cartesian", "db"}));
    app.add_flag("--list", list, "print the plug-in's pins, parameters and outputs and exit");
    app.add_flag("-q,--quiet", quiet, "print no summary");
    app.add_flag("--no-progress", no_progress, "no progress bar for transient runs");
    app.add_option("--max-steps", max_steps,
                   "stop a transient after this many steps, accepted and rejected (default: 10000 + 50 tstop/tstep)")
        ->check(at_least_one);
    app.add_option("-j,--jobs", jobs, "runs of a .step sweep at once, each on a thread of its own (default: the cores)")
        ->capture_default_str()
        ->check(at_least_one);
    app.add_option("--threads", threads,
                   fmt::format("threads that evaluate the devices in each Newton iteration, with the same results "
                               "for any N (default: 2 for a circuit of {} devices or more on a machine of two cores "
                               "or more, else 1); a circuit with fewer than {} devices outside the recovery mode "
                               "TYPE_DYN=2 uses one, and so does each run of a .step sweep",
                               hostsim::kDevicesForDefaultThreads, hostsim::kDevicesForThreads))
        ->check(at_least_one);
    app.footer(hostsim::exit_code_help());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the help text or the complaint about the command line.
        const bool help = app.exit(e) == 0;
        // CLI11 has a code of its own for each kind of error; all but zero, which a request for
        // help gives, become Usage.
        return hostsim::exit_status(help ? hostsim::Exit::Success : hostsim::Exit::Usage);
    }

    try {
        // Comes before the netlist check, so the plug-in can be described on its own.
        if (list) {
            hostsim::PluginLibrary plugin(plugin_path);
            print_schema(plugin);
            return hostsim::exit_status(hostsim::Exit::Success);
        }
        if (netlist_path.empty()) {
            std::cerr << "hostsim: no netlist given (see --help)\n";
            return hostsim::exit_status(hostsim::Exit::Usage);
        }
        // Outputs' names, the report and the circuit are all built from this object, so it stays
        // unchanged and in scope until the end.
        const hostsim::Netlist netlist = hostsim::read_netlist_file(netlist_path);
        if (netlist.analyses.empty()) {
            throw hostsim::SimError(netlist.at(0), "the netlist requests no analysis (.op, .dc, .tran or .ac)");
        }
        const Outputs outputs(netlist, csv_path, png_path);
        // Done before any simulation, so that a bad name costs no computing time and no input is
        // overwritten.
        const std::string clash = output_clash(outputs.files(), netlist);
        if (!clash.empty()) {
            std::cerr << "hostsim: " << clash << "; give other names\n";
            return hostsim::exit_status(hostsim::Exit::Usage);
        }
        if (!netlist.steps.empty() && !op_file.empty()) {
            std::cerr << "hostsim: --op-file keeps the file of one run; a .step sweep makes several\n";
            return hostsim::exit_status(hostsim::Exit::Usage);
        }
        hostsim::RunOptions options;
        options.op_file = op_file;
        options.outputs = outputs.files();
        options.step_budget = max_steps;
        // The option's check admits three words only, so the last branch can only be "polar".
        options.ac_format = ac_format == "cartesian" ? hostsim::RunOptions::AcFormat::Cartesian
                            : ac_format == "db"      ? hostsim::RunOptions::AcFormat::Decibel
                                                     : hostsim::RunOptions::AcFormat::Polar;
        // The listing goes to standard error, which leaves standard output to the CSV and the
        // measurements.
        if (!quiet) options.listing = &std::cerr;
        ProgressBar bar;
        // The bar redraws itself with carriage returns, which would only clutter a log, so it is
        // shown only when standard error is a terminal.
        if (!no_progress && isatty(STDERR_FILENO) != 0) options.progress = bar;

        Report report{netlist, outputs, png_path, quiet};
        if (!netlist.steps.empty()) {
            // The sweep is given the paths of the netlist and the plug-in, not the library and
            // circuit that the single run below builds here. The value of --threads is not passed
            // on, as each run of a sweep evaluates its devices on one thread.
            const bool failed = run_stepped(netlist, outputs, report, {netlist_path, plugin_path, options, jobs});
            return hostsim::exit_status(failed ? hostsim::Exit::Failure : hostsim::Exit::Success);
        }
        // Declared before the circuit, which receives its bare pointer, so that the library is
        // destroyed after the circuit.
        const std::unique_ptr<hostsim::PluginLibrary> plugin = hostsim::plugin_for(netlist, plugin_path);
        hostsim::Circuit circuit(netlist, plugin.get());
        std::optional<hostsim::ThreadPool> pool;
        const unsigned device_threads =
            hostsim::device_threads(threads, circuit.devices().size(), std::thread::hardware_concurrency());
        // The second test holds even when --threads names a larger number: a circuit with too few
        // devices gets no pool.
        if (device_threads > 1 && circuit.devices().size() >= hostsim::kDevicesForThreads) pool.emplace(device_threads);
        if (pool) circuit.set_device_threads(&*pool);
        for (const auto& w : circuit.warnings()) std::cerr << "warning: " << w << '\n';
        hostsim::RunHooks hooks;
        // Ties the run to the report: open(k) supplies the sink for analysis k, and
        // analysis_done(k) closes and reports it. The hooks refer to the local report, so they
        // must not be used after it is gone.
        hooks.sink = [&](std::size_t k) { return report.open(k); };
        hooks.done = [&](std::size_t k, const hostsim::AnalysisResult& result) { report.analysis_done(k, result); };
        const hostsim::NetlistRun run = hostsim::run_netlist(circuit, options, hooks);
        report.measurements(run.measurements);
        // By now the CSV files and the measurements are out, so a failed measurement changes only
        // the exit status.
        if (run.any_failed()) return hostsim::exit_status(hostsim::Exit::Failure);
        return hostsim::exit_status(hostsim::Exit::Success);
    } catch (const hostsim::SimError& e) {
        // Covers what the user can act on, such as a faulty netlist or an output that cannot be
        // written. Any other standard exception falls to the next handler and ends with the code
        // for an internal error.
        std::cerr << "hostsim: error: " << e.what() << '\n';
        return hostsim::exit_status(hostsim::Exit::Failure);
    } catch (const std::exception& e) {
        std::cerr << "hostsim: internal error: " << e.what() << '\n';
        return hostsim::exit_status(hostsim::Exit::Internal);
    }
}
