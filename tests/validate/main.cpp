// validate: the device plug-in, run in hostsim, against ngspice's diode on
// the same circuits, where the physics of the two coincide.
//
// Each case fills a pair of netlists from tests/validate/netlists (one for
// hostsim, run in this process through the engine, one for ngspice, run as a
// subprocess in a private temporary folder) with the device's parameters and
// their mapping onto ngspice's diode, and compares what the two computed.
// The report (a Markdown table of every case, with PNG overlays) goes into
// the folder given with --docs.  The exit status is 0 when every case is
// within its tolerance, 1 when one is not, 2 when a run failed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "validate.h"

namespace {

namespace fs = std::filesystem;

struct TemporaryFolder {
    fs::path path;
    bool keep = false;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "diode-validate-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!keep) fs::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace validate;
    fs::path docs = fs::path(VALIDATE_SOURCE_ROOT) / "docs";
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--docs" && k + 1 < argc) {
            docs = argv[++k];
        } else if (a == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: validate [--docs FOLDER] [--keep]\n");
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        TemporaryFolder work;
        work.keep = keep;
        if (keep) std::printf("validate: working files in %s\n", work.path.c_str());
        Runner run(fs::path(VALIDATE_SOURCE_ROOT) / "tests/validate/netlists", VALIDATE_PLUGIN, work.path);
        Report report;
        forward_sweeps(run, report);
        reverse_sweeps(run, report);
        ac_case(run, report, "forward", 0.95, 10.0, 1e9, false);
        ac_case(run, report, "reverse", -10.0, 10.0, 1e9, true);
        turn_off(run, report);
        charge_ramp(run, report);
        static_heating(run, report);
        dynamic_heating(run, report);
        heat_sweep(run, report);
        buck_converter(run, report);

        fs::create_directories(docs / "validation");
        for (const Plot& plot : report.plots) draw(plot, docs / "validation", work.path);
        write_document(report, docs, ngspice_version(work.path));

        int failed = 0;
        for (const Row& r : report.rows) {
            std::printf("%-4s %-28s %-62s ngspice %-14.6g plug-in %-14.6g diff %-10s tol %s\n",
                        r.pass() ? "ok" : "FAIL", r.group.c_str(), r.quantity.c_str(), r.peer, r.ours,
                        difference_text(r).c_str(), tolerance_text(r).c_str());
            failed += r.pass() ? 0 : 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("validate: %zu cases, %d out of tolerance, %.1f s; report in %s\n", report.rows.size(), failed,
                    seconds, (docs / "validation.md").c_str());
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "validate: %s\n", e.what());
        return 2;
    }
}
