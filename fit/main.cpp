// diode-fit: a datasheet's figures to a part file for hostsim, with the
// residual of every figure.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "engine/error.h"
#include "exit_codes.h"
#include "fit.h"
#include "from_spice.h"
#include "report.h"
#include "results_text.h"

namespace {

using hostsim::Exit;

struct ExitMeaning {
    Exit code;
    const char* meaning;
};

// The codes of hostsim's table, with what they mean for a fit.
constexpr ExitMeaning kFitExitCodes[] = {
    {Exit::Success, "every figure met"},
    {Exit::Failure, "an error in the input (FILE:LINE: message) or a figure missed (each miss is printed)"},
    {Exit::Usage, "a bad command line"},
    {Exit::Internal, "an internal error of diode-fit (a fault to report)"},
};

// Builds the help footer from kFitExitCodes, one line per code with the number exit_status gives
// it, so the help text and the returned statuses share one source.
std::string exit_code_help() {
    std::string text = "Exit status:\n";
    for (const ExitMeaning& e : kFitExitCodes) text += fmt::format("  {}  {}\n", hostsim::exit_status(e.code), e.meaning);
    return text;
}

struct Options {
    std::string datasheet, output, report, from_spice, plugin;
    // hardware_concurrency may return 0 when the count is unknown; the max keeps the pool at one
    // thread or more.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
};

// Runs a fit from input file to part file. A missed figure is not an exception: the part file and
// any report are still written, the misses go to stderr, and only the exit status tells a script
// about them.
Exit fit_and_write(const Options& o) {
    const fit::Datasheet datasheet = fit::read_datasheet(o.datasheet);
    const fit::Simulator simulator(o.plugin);
    fit::ThreadPool pool(o.jobs);
    // The clock starts after the datasheet has been read and the pool made, so the seconds cover
    // the fit alone.
    const auto start = std::chrono::steady_clock::now();
    const fit::FitContext context{datasheet, simulator, pool};
    const fit::FitResult result = fit::fit_datasheet(context);
    // Taken before write_report, which runs more simulations for its curves; those do not enter
    // the counts or the time.
    const fit::FitStatistics stats{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                   simulator.runs(), simulator.failures(), pool.size()};
    fit::write_file_atomically(o.output, fit::part_file_text(datasheet, result, stats));
    if (!o.report.empty()) fit::write_report(o.report, context, result, stats);
    const auto misses = fit::miss_lines(result.figures);
    for (const std::string& line : misses) std::cerr << "diode-fit: " << o.datasheet << ": " << line << "\n";
    std::cout << fmt::format("diode-fit: {} figures, {} missed; {} simulations in {:.1f} s on {} threads; wrote {}\n",
                             result.figures.size(), misses.size(), stats.simulations, stats.seconds, stats.threads,
                             o.output);
    return misses.empty() ? Exit::Success : Exit::Failure;
}

// Parameters left behind are notes on stderr and do not change the status: the conversion still
// ends in Success.
Exit convert_spice(const Options& o) {
    const fit::SpiceConversion conversion = fit::convert_spice_card(o.from_spice);
    fit::write_file_atomically(o.output, conversion.part_file);
    for (const std::string& note : conversion.not_carried) std::cerr << "diode-fit: not carried over: " << note << "\n";
    std::cout << "diode-fit: wrote " << o.output << "\n";
    return Exit::Success;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Set before parsing, so that --plugin replaces it and the default stays when the option is
    // absent.
    o.plugin = fit::default_plugin_path();
    CLI::App app{"diode-fit: fits the diode model to a datasheet's figures, simulated at the datasheet's own test "
                 "conditions through hostsim's engine, and writes the part as a .model for hostsim."};
    app.footer(exit_code_help());
    app.add_option("DATASHEET", o.datasheet, "the datasheet as a TOML file");
    app.add_option("-o,--output", o.output, "the part file to write (PART.lib): the residual table, then .model")->required();
    app.add_option("--report", o.report, "write report.md and its plots into this folder");
    app.add_option("--jobs", o.jobs, "threads for the simulations (default: the cores)")->check(CLI::Range(1u, 1024u));
    app.add_option("--from-spice", o.from_spice, "convert a SPICE diode card (\"IS=... N=... RS=...\") instead of a fit");
    app.add_option("--plugin", o.plugin, "the device plug-in (default ../lib/libdiode_udm.so beside diode-fit)");
    try {
        app.parse(argc, argv);
        // The two empties are equal when both inputs are given or neither is, and both cases are
        // refused. CLI::ValidationError is a ParseError, so throwing it inside this try gives the
        // same message path and usage status as a bad option.
        if (o.datasheet.empty() == o.from_spice.empty()) throw CLI::ValidationError("give either DATASHEET or --from-spice");
    } catch (const CLI::ParseError& e) {
        // --help also arrives here as a ParseError, for which app.exit prints the text and returns
        // 0; every other CLI11 code becomes the one usage status.
        return app.exit(e) == 0 ? 0 : hostsim::exit_status(Exit::Usage);
    }
    try {
        return hostsim::exit_status(o.from_spice.empty() ? fit_and_write(o) : convert_spice(o));
    } catch (const fit::InputError& e) {
        // InputError derives from std::runtime_error, so its handler has to stand before the one
        // for std::exception, or bad input would be reported as an internal error.
        std::cerr << "diode-fit: " << e.what() << "\n";
        return hostsim::exit_status(Exit::Failure);
    } catch (const hostsim::SimError& e) {
        std::cerr << "diode-fit: " << e.what() << "\n";
        return hostsim::exit_status(Exit::Failure);
    } catch (const std::exception& e) {
        std::cerr << "diode-fit: internal error: " << e.what() << "\n";
        return hostsim::exit_status(Exit::Internal);
    }
}
