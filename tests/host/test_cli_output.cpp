// What hostsim prints where: results on standard output, the measurements
// with them and in a file of their own beside the CSV.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli.h"

namespace hostsim::test {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A run with a measurement that fails still writes everything, then exits
// with 1 and names the line.
TEST_F(Cli, MeasurementsPrintOneLineEachAndAFailureExitsWithOne) {
    std::ofstream(dir_ / "m.cir") << "sine\nV1 a 0 SIN(0 1 1k)\nR1 a 0 1k\n.tran 1u 1m\n"
                                     ".meas tran half FIND V(a) AT=0.25m\n.meas tran never WHEN V(a)=3\n";
    const Streams r = hostsim_streams((dir_ / "m.cir").string() + " -q -o " + (dir_ / "out.csv").string());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.rfind("half = 0.99999", 0), 0u) << r.out;
    const std::string half = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, half + "\nnever = failed\n");
    EXPECT_NE(r.err.find("m.cir:6: .meas never failed: V(a)=3 (CROSS=1) is never met"), std::string::npos) << r.err;
    EXPECT_EQ(file_text(dir_ / "out.meas.csv"), "name,value\nhalf," + half.substr(7) + "\nnever,failed\n");
    EXPECT_EQ(first_line(dir_ / "out.csv"), "time,V(a),I(V1)");
}


// Without -o the CSV is all that standard output holds: Python's csv module
// reads it with today's column names, quoted only where a comma stands in
// one, and every field a number.
TEST_F(Cli, StandardOutputIsACsvAScriptReads) {
    std::ofstream(dir_ / "d.cir") << "divider\nV1 a 0 1\nR1 a b 1k\nR2 b 0 1k\n.print dc V(a) V(a,b) I(V1)\n"
                                     ".dc V1 0 2 0.5\n";
    const std::string csv = (dir_ / "out.csv").string();
    // Standard error into the pipe, standard output into the file.
    const Result r = run_command(std::string(HOSTSIM_EXECUTABLE) + " " + (dir_ / "d.cir").string() + " 2>&1 >" + csv);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("d.cir:6: 5 points"), std::string::npos) << r.output;
    EXPECT_EQ(first_line(csv), "V1,V(a),\"V(a,b)\",I(V1)");
    const std::string script =
        "import csv, sys\n"
        "rows = list(csv.reader(open(sys.argv[1])))\n"
        "values = [[float(v) for v in row] for row in rows[1:]]\n"
        "print('|'.join(rows[0]), len(values), values[-1][2])\n";
    std::ofstream(dir_ / "read.py") << script;
    const Result read = run_command("python3 " + (dir_ / "read.py").string() + " " + csv + " 2>&1");
    EXPECT_EQ(read.output, "V1|V(a)|V(a,b)|I(V1) 5 1.0\n");
}

// -q drops the summary only: the operating point's CSV stays on standard
// output, and its listing goes with the summary to standard error.
TEST_F(Cli, QuietDropsTheSummaryAndKeepsTheResults) {
    std::ofstream(dir_ / "op.cir") << "op\nV1 a 0 2\nR1 a 0 1k\n.op\n";
    const std::string netlist = (dir_ / "op.cir").string();
    const Streams quiet = hostsim_streams(netlist + " -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "point,V(a),I(V1)\n0,2,-0.002\n");
    EXPECT_EQ(quiet.err, "");
    const Streams loud = hostsim_streams(netlist);
    EXPECT_EQ(loud.out, quiet.out);
    EXPECT_NE(loud.err.find("DC operating point\n  V(a)"), std::string::npos) << loud.err;
}

TEST_F(Cli, AnAnalysisThatRecordsNothingSaysSo) {
    std::ofstream(dir_ / "e.cir") << "empty\nR1 0 0 1k\n.op\n";
    const Streams r = hostsim_streams((dir_ / "e.cir").string() + " -q");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("e.cir:3: .op records no quantity"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hostsim::test
