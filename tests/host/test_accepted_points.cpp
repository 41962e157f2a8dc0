// A device sees the accepted points (the last accepted solution at the
// first call of a time point, the converged one at the end of a step) only
// where what it keeps from those calls can be seen.  Reading an output of
// the device makes it see them; so the node waveforms of a transient must
// not change, bit for bit, when an output of the device is read as well:
// where the visits are left out they change nothing, and where the history
// reaches the equations they are kept.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"

#ifdef HOSTSIM_REAL_PLUGIN

namespace hostsim::test {
namespace {

// A half-wave rectifier from 10 V at 20 kHz into an RC load; `device` is
// the rest of the device line.
std::string rectifier(const std::string& device, const std::string& print) {
    return "rectifier\nV1 in 0 SIN(0 10 20k)\nR1 in a 2\nD1 a o " + device +
           "\nC1 o 0 1u\nRL o 0 50\n.options method=gear\n.tran 100n 200u\n.print tran " + print + "\n";
}

// The node waveforms and Newton's iterations with and without D1:I read.
void expect_same_nodes(const std::string& device) {
    SCOPED_TRACE(device);
    const Simulation nodes = simulate(rectifier(device, "V(a) V(o)"), HOSTSIM_REAL_PLUGIN);
    const Simulation both = simulate(rectifier(device, "V(a) V(o) D1:I"), HOSTSIM_REAL_PLUGIN);
    const ResultTable& n = nodes.table("tran");
    const ResultTable& b = both.table("tran");
    EXPECT_EQ(nodes.stats.at(0).newton_iterations, both.stats.at(0).newton_iterations);
    ASSERT_EQ(n.rows.size(), b.rows.size());
    for (std::size_t k = 0; k < n.rows.size(); ++k) {
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(n.rows[k][c], b.rows[k][c]) << "row " << k << " column " << c;
    }
}

TEST(AcceptedPoints, ReadingAnOutputOfTheDeviceChangesNoNodeWaveform) {
    expect_same_nodes("");                                    // static, isothermal: no visits
    expect_same_nodes("TYPE_DYN=1 TAU=100n C0_JNCT=100p");    // charge storage: no visits
    expect_same_nodes("TYPE_THERM=2 R_THERM_I=5 C_THERM_J=1u");  // the junction temperature, one call late
    expect_same_nodes("TYPE_DYN=2 TAU=500n C0_JNCT=1n");      // the recovery waveform reads the history
    expect_same_nodes("VBREAK=9");                            // the break-over latch nears its limit
}

}  // namespace
}  // namespace hostsim::test

#endif
