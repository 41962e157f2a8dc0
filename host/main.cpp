// hostsim: the reference host of the device plug-in.  Reads a netlist, runs
// its analyses with the plug-in's devices in the circuit and writes CSV.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "engine/analysis.h"
#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/netlist.h"
#include "engine/output.h"
#include "engine/plugin.h"
#include "engine/stepping.h"
#include "engine/user_files.h"
#include "exit_codes.h"

namespace {

std::string default_plugin_path() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "libdiode_udm.so";
    return (exe.parent_path() / ".." / "lib" / "libdiode_udm.so").lexically_normal().string();
}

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
        if (++column % 10 == 0) fmt::print("\n ");
    }
    fmt::print("\n");
}

class ProgressBar {
public:
    void operator()(double fraction) {
        const int width = 40;
        const int filled = static_cast<int>(fraction * width + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, ' ');
        fmt::print(stderr, "\r  [{}] {:3.0f}%", bar, 100.0 * fraction);
        if (fraction >= 1.0) fmt::print(stderr, "\r{:60}\r", "");
        std::fflush(stderr);
    }
};

const char* analysis_name(hostsim::Analysis::Kind kind) {
    switch (kind) {
        case hostsim::Analysis::Kind::Op: return "op";
        case hostsim::Analysis::Kind::Dc: return "dc";
        case hostsim::Analysis::Kind::Tran: return "tran";
        case hostsim::Analysis::Kind::Ac: return "ac";
    }
    return "?";
}

// The file names of every analysis' CSV and PNG (empty where none is
// written), chosen before anything runs so that no file is written twice.
struct Outputs {
    std::vector<std::string> csv, png;

    Outputs(const hostsim::Netlist& netlist, const std::string& csv_path, const std::string& png_path) {
        std::vector<std::string> kinds;
        for (const auto& analysis : netlist.analyses) kinds.push_back(analysis_name(analysis.kind));
        // Without -o a picture needs its CSV too: next to the PNG's name.
        const std::string csv_base = csv_path.empty() && !png_path.empty() ? png_path + ".csv" : csv_path;
        csv = csv_base.empty() ? std::vector<std::string>(kinds.size()) : hostsim::output_names(csv_base, kinds);
        png = png_path.empty() ? std::vector<std::string>(kinds.size()) : hostsim::output_names(png_path, kinds);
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
            all.push_back(hostsim::plot_script_name(name));
        }
        return all;
    }
};

// Why the run's outputs cannot be written as named: one of them names the
// same file as another or as a file of the netlist; empty when they can.
std::string output_clash(const std::vector<std::string>& files, const hostsim::Netlist& netlist) {
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string input = hostsim::netlist_file_at(files[k], netlist);
        if (!input.empty()) return fmt::format("the output '{}' is {}", files[k], input);
        for (std::size_t j = 0; j < k; ++j) {
            if (hostsim::same_file(files[j], files[k])) {
                return fmt::format("the outputs '{}' and '{}' are one file", files[j], files[k]);
            }
        }
    }
    return {};
}

// The line that sums up one analysis' run; `prefix` leads it.
void print_summary(const hostsim::Netlist& netlist, const hostsim::Analysis& analysis, const hostsim::ResultTable& table,
                   const hostsim::RunStatistics& stats, const std::string& prefix) {
    if (table.analysis == "tran") {
        fmt::print("{}{}: {} points, {} steps rejected ({} by the device), {} Newton iterations, steps {:.3g} s to "
                   "{:.3g} s\n",
                   prefix, netlist.at(analysis.line).text(), stats.accepted_steps, stats.rejected_steps,
                   stats.step_requests, stats.newton_iterations, stats.smallest_step, stats.largest_step);
    } else if (table.analysis != "op") {
        fmt::print("{}{}: {} points\n", prefix, netlist.at(analysis.line).text(), table.row_count);
    }
}

// Each line of the text printed after `prefix`.
void print_prefixed(const std::string& text, const std::string& prefix) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        fmt::print("{}{}\n", prefix, text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// The settings of a run that the stepped runs share with a single one.
struct Settings {
    std::string netlist_path, plugin_path;
    bool quiet = false;
    unsigned jobs = 1;
};

// Runs the netlist once per point of its .step lines and writes each
// analysis' rows of every run, in the order of the points, with the run's
// values in the first columns.
void run_stepped(const hostsim::Netlist& netlist, const Outputs& outputs, const hostsim::RunOptions& options,
                 const Settings& settings) {
    const std::vector<hostsim::StepPoint> points = hostsim::step_points(netlist);
    std::vector<std::unique_ptr<hostsim::CsvFile>> files(netlist.analyses.size());
    std::vector<hostsim::ResultTable> kept(netlist.analyses.size());
    std::set<std::string> warned;
    hostsim::StepJob job{settings.netlist_path, settings.plugin_path, options, settings.jobs};
    hostsim::run_steps(job, points, [&](std::size_t k, hostsim::StepRun& run) {
        const std::string label = hostsim::step_label(points[k]);
        for (const std::string& w : run.warnings) {
            if (warned.insert(w).second) std::cerr << "warning: " << w << '\n';
        }
        print_prefixed(run.listing, label + " ");
        for (std::size_t a = 0; a < run.tables.size(); ++a) {
            const hostsim::ResultTable wide = hostsim::with_step_columns(run.tables[a], points[k]);
            if (!settings.quiet) print_summary(netlist, netlist.analyses[a], wide, run.stats[a], label + " ");
            if (outputs.csv[a].empty()) {
                if (k == 0) kept[a] = hostsim::ResultTable{wide.analysis, wide.columns, {}, 0};
                kept[a].rows.insert(kept[a].rows.end(), wide.rows.begin(), wide.rows.end());
                continue;
            }
            if (k == 0) {
                files[a] = std::make_unique<hostsim::CsvFile>(outputs.csv[a]);
                files[a]->begin(wide);
            }
            for (const std::vector<double>& row : wide.rows) files[a]->row(row);
        }
        if (options.progress) options.progress(static_cast<double>(k + 1) / static_cast<double>(points.size()));
    });
    for (std::size_t a = 0; a < netlist.analyses.size(); ++a) {
        if (files[a] == nullptr) {
            if (kept[a].analysis != "op") hostsim::write_csv(kept[a], std::cout);
            continue;
        }
        files[a]->finish();
        if (!settings.quiet) fmt::print("wrote {}\n", outputs.csv[a]);
        if (!outputs.png[a].empty()) {
            std::cerr << "warning: no plot " << outputs.png[a] << ": the runs of a .step are not drawn; the CSV "
                      << outputs.csv[a] << " is written\n";
        }
    }
}

}  // namespace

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
    std::uint64_t max_steps = 0;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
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
        ->check(CLI::PositiveNumber);
    app.add_option("-j,--jobs", jobs, "runs of a .step sweep at once, each on a thread of its own (default: the cores)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.footer(hostsim::exit_code_help());
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the help text or the complaint about the command line.
        const bool help = app.exit(e) == 0;
        return hostsim::exit_status(help ? hostsim::Exit::Success : hostsim::Exit::Usage);
    }

    try {
        if (list) {
            hostsim::PluginLibrary plugin(plugin_path);
            print_schema(plugin);
            return hostsim::exit_status(hostsim::Exit::Success);
        }
        if (netlist_path.empty()) {
            std::cerr << "hostsim: no netlist given (see --help)\n";
            return hostsim::exit_status(hostsim::Exit::Usage);
        }
        const hostsim::Netlist netlist = hostsim::read_netlist_file(netlist_path);
        if (netlist.analyses.empty()) {
            throw hostsim::SimError(netlist.at(0), "the netlist requests no analysis (.op, .dc, .tran or .ac)");
        }
        const Outputs outputs(netlist, csv_path, png_path);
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
        options.ac_format = ac_format == "cartesian" ? hostsim::RunOptions::AcFormat::Cartesian
                            : ac_format == "db"      ? hostsim::RunOptions::AcFormat::Decibel
                                                     : hostsim::RunOptions::AcFormat::Polar;
        if (!quiet) options.listing = &std::cout;
        ProgressBar bar;
        if (!no_progress && isatty(STDERR_FILENO) != 0) options.progress = bar;
        if (!netlist.steps.empty()) {
            run_stepped(netlist, outputs, options, {netlist_path, plugin_path, quiet, jobs});
            return hostsim::exit_status(hostsim::Exit::Success);
        }
        const std::unique_ptr<hostsim::PluginLibrary> plugin = hostsim::plugin_for(netlist, plugin_path);
        hostsim::Circuit circuit(netlist, plugin.get());
        for (const auto& w : circuit.warnings()) std::cerr << "warning: " << w << '\n';

        for (std::size_t k = 0; k < netlist.analyses.size(); ++k) {
            const hostsim::Analysis& analysis = netlist.analyses[k];
            const std::string& csv = outputs.csv[k];
            // Rows that go to a file are written as they come, so that a long
            // run keeps none of them in memory.
            std::unique_ptr<hostsim::CsvFile> file;
            if (!csv.empty()) file = std::make_unique<hostsim::CsvFile>(csv);
            options.sink = file.get();
            hostsim::RunStatistics stats;
            const hostsim::ResultTable table = hostsim::run_analysis(circuit, analysis, options, &stats);
            if (file) file->finish();
            if (!quiet) print_summary(netlist, analysis, table, stats, "");
            if (csv.empty()) {
                if (table.analysis != "op") hostsim::write_csv(table, std::cout);
                continue;
            }
            if (!quiet) fmt::print("wrote {}\n", csv);
            if (!png_path.empty()) {
                const std::string& png = outputs.png[k];
                std::string why;
                if (hostsim::plot_csv(table, csv, png, netlist.title, why)) {
                    if (!quiet) fmt::print("wrote {}\n", png);
                } else {
                    std::cerr << "warning: no plot " << png << ": " << why << "; the CSV " << csv << " is written\n";
                }
            }
        }
        return hostsim::exit_status(hostsim::Exit::Success);
    } catch (const hostsim::SimError& e) {
        std::cerr << "hostsim: error: " << e.what() << '\n';
        return hostsim::exit_status(hostsim::Exit::Failure);
    } catch (const std::exception& e) {
        std::cerr << "hostsim: internal error: " << e.what() << '\n';
        return hostsim::exit_status(hostsim::Exit::Internal);
    }
}
