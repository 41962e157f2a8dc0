// The device through hostsim against ngspice, a peer simulator, on the same
// circuit: the forward law of the plug-in is the classic diode equation
// with an emission coefficient and a series resistance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "helpers.h"

#ifdef HOSTSIM_REAL_PLUGIN

namespace hostsim::test {
namespace {

bool have_ngspice() { return std::system("command -v ngspice >/dev/null 2>&1") == 0; }

// Rows of ngspice's wrdata output: pairs of (sweep value, quantity).
std::vector<std::vector<double>> read_columns(const std::filesystem::path& file) {
    std::vector<std::vector<double>> rows;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<double> row;
        for (double v; fields >> v;) row.push_back(v);
        if (!row.empty()) rows.push_back(row);
    }
    return rows;
}

// ngspice's diode with the plug-in's junction law: its thermal voltage is
// M T 8.616e-5 V/K, ngspice's N T k/q with k/q from its own constants, so N
// carries the ratio.
std::string peer_model(const char* series_resistance) {
    const double k_over_q = 1.38064852e-23 / 1.6021766208e-19;
    char model[128];
    std::snprintf(model, sizeof model, ".model DMOD D(IS=1e-14 N=%.17g RS=%s TNOM=23)", 1.35 * 8.616e-5 / k_over_q,
                  series_resistance);
    return model;
}

// Runs the circuit (device lines naming DMOD) in ngspice with `options`, the
// `analysis` and a wrdata of i(V1); the rows it wrote.
std::vector<std::vector<double>> run_ngspice(const std::string& title, const std::string& circuit,
                                             const std::string& model, const std::string& options,
                                             const std::string& analysis) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("hostsim-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path netlist = folder / "peer.cir", data = folder / "peer.out";
    std::ofstream(netlist) << title << "\n" << circuit << model << "\n.options " << options << "\n.control\n"
                           << analysis << "\nwrdata " << data.string() << " i(V1)\n.endc\n.end\n";
    const std::string command = "ngspice -b '" + netlist.string() + "' >/dev/null 2>&1";
    static_cast<void>(std::system(command.c_str()));
    const auto rows = read_columns(data);
    std::filesystem::remove_all(folder);
    return rows;
}

TEST(PeerSimulator, ForwardSweepAgreesWithNgspice) {
    if (!have_ngspice()) GTEST_SKIP() << "ngspice is not installed";
    const auto peer = run_ngspice("peer forward sweep", "V1 in 0 DC 0\nR1 in a 2\nD1 a 0 DMOD\n", peer_model("0.1"),
                                  "temp=23 tnom=23 gmin=1e-30 reltol=1e-9 abstol=1e-18 vntol=1e-12",
                                  "dc V1 0.3 4 0.02");
    ASSERT_EQ(peer.size(), 186u) << "ngspice wrote no sweep";

    const Simulation run = simulate(kForwardSweep, HOSTSIM_REAL_PLUGIN);
    const ResultTable& t = run.table("dc");
    ASSERT_EQ(t.rows.size(), peer.size());
    const auto current = static_cast<std::size_t>(t.column("D1:I"));
    double worst = 0.0;
    int compared = 0;
    for (std::size_t k = 0; k < peer.size(); ++k) {
        ASSERT_NEAR(peer[k][0], t.rows[k][0], 1e-12);
        const double ours = t.rows[k][current], theirs = -peer[k][1];
        // Below a microampere the plug-in's leakage and shunt, which the
        // classic diode lacks, stand out.
        if (ours < 1e-6) continue;
        worst = std::max(worst, std::fabs(ours - theirs) / ours);
        ++compared;
    }
    std::printf("ngspice forward sweep: max relative difference %.3g over %d points\n", worst, compared);
    RecordProperty("max_relative_difference", std::to_string(worst));
    EXPECT_GT(compared, 100);
    EXPECT_LT(worst, 2e-6);
}

TEST(PeerSimulator, SmallSignalAdmittanceAgreesWithNgspiceAtLowFrequency) {
    if (!have_ngspice()) GTEST_SKIP() << "ngspice is not installed";
    // About 10 mA forward; at 1 Hz the capacitances play no part and both
    // networks reduce to RB in series with the junction's conductance.
    const auto peer = run_ngspice("peer small signal", "V1 a 0 DC 0.95 AC 1\nD1 a 0 DMOD\n", peer_model("1m"),
                                  "temp=23 tnom=23 gmin=1e-30 reltol=1e-9", "ac dec 1 1 10");
    ASSERT_EQ(peer.size(), 2u) << "ngspice wrote no AC sweep";

    RunOptions options;
    options.ac_format = RunOptions::AcFormat::Cartesian;
    const Simulation run = simulate(R"(small signal
V1 a 0 DC 0.95 AC 1
D1 a 0 TEMPAMB=23 TEMP0=23
.options reltol=1e-9 gmin=0
.ac dec 1 1 10
.print ac I(V1)
)", HOSTSIM_REAL_PLUGIN, options);
    const ResultTable& t = run.table("ac");
    ASSERT_EQ(t.rows.size(), peer.size());
    for (std::size_t k = 0; k < peer.size(); ++k) {
        const double ours = t.rows[k][static_cast<std::size_t>(t.column("re(I(V1))"))], theirs = peer[k][1];
        std::printf("admittance at %g Hz: %.6g S against ngspice %.6g S\n", t.rows[k][0], -ours, -theirs);
        EXPECT_GT(-ours, 0.2);
        EXPECT_NEAR(ours, theirs, 0.01 * std::fabs(theirs));
    }
}

TEST(PeerSimulator, ChargeStorageRectifiersTakeAboutNgspicesTimePoints) {
    if (!have_ngspice()) GTEST_SKIP() << "ngspice is not installed";
    // Eight half-wave rectifiers of charge-storage devices on one 50 kHz
    // source (a twin of bench/circuits' charge bank).  The step control
    // measures and accepts as SPICE does; with a truncation error that
    // carries the derivative's factorial, or with a step rejected below the
    // full allowance and the next one taken at 0.9 of it, hostsim tried
    // 1.8 and 2.4 times ngspice's accepted points here.
    std::string ours, theirs;
    for (int k = 1; k <= 8; ++k) {
        const std::string common = fmt::format("R{0} s a{0} {1}\nC{0} o{0} 0 {2:.1f}u\nRL{0} o{0} 0 {3}\n", k,
                                               1 + k % 5, 0.5 + 0.1 * (k % 3), 50 + 10 * (k % 11));
        ours += common + fmt::format("D{0} a{0} o{0} TYPE_DYN=1 TAU=100n C0_JNCT=1e-10\n", k);
        theirs += common + fmt::format("D{0} a{0} o{0} DMOD\nRB{0} a{0} o{0} 1e9\nCF{0} a{0} o{0} 5e-11\n", k);
    }
    const std::string options = "method=gear reltol=1e-3 abstol=1e-12 vntol=1e-6";
    const auto peer = run_ngspice("peer charge bank", "V1 s 0 SIN(0 10 50k)\n" + theirs,
                                  ".model DMOD D(IS=1e-14 N=1.3497915879776039 RS=1m TT=100n CJO=5e-11 VJ=0.6 M=0.5)",
                                  "temp=23 tnom=23 " + options, "tran 100n 100u 0 100n");
    ASSERT_GT(peer.size(), 1000u) << "ngspice wrote no transient";

    const Simulation run = simulate("charge bank\nV1 s 0 SIN(0 10 50k)\n" + ours + ".options " + options +
                                        "\n.tran 100n 100u 0 100n\n.print tran V(o1) I(V1)\n",
                                    HOSTSIM_REAL_PLUGIN);
    const RunStatistics& stats = run.stats.front();
    const double tried = static_cast<double>(stats.accepted_steps + stats.rejected_steps);
    std::printf("charge bank: hostsim %llu accepted + %llu rejected steps, ngspice %zu points\n",
                static_cast<unsigned long long>(stats.accepted_steps),
                static_cast<unsigned long long>(stats.rejected_steps), peer.size());
    EXPECT_LT(tried, 1.5 * static_cast<double>(peer.size()));
    EXPECT_GT(static_cast<double>(stats.accepted_steps), 0.9 * static_cast<double>(peer.size()));
}

}  // namespace
}  // namespace hostsim::test

#endif  // HOSTSIM_REAL_PLUGIN
