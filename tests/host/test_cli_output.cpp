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

}  // namespace
}  // namespace hostsim::test
