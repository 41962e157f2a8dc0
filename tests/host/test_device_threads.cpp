// The devices' Evaluate calls on a pool of threads: every run gives, bit
// for bit, what loading the devices one after the other gives, whatever the
// number of threads; the step request, the error and the messages are those
// of the first device in load order, as there.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/circuit.h"
#include "engine/device_loads.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/run.h"
#include "engine/thread_pool.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

constexpr unsigned kThreadCounts[] = {2, 7};

// What a run on `threads` threads (1: no pool) gave: its analyses, or its
// error, the plug-in's messages in the order they were passed on, and the
// calls each device met.
struct PooledRun {
    NetlistRun run;
    std::string error;
    std::vector<std::string> messages;
    std::vector<std::uint64_t> calls;
};

PooledRun run_on_threads(const std::string& text, const std::string& plugin_path, unsigned threads) {
    PooledRun out;
    const MessageSink keep = [&](int, const std::string& message) { out.messages.push_back(message); };
    set_thread_message_sink(&keep);
    out.error = message_of([&] {
        const Netlist netlist = parse_netlist(text, "test.cir");
        PluginLibrary plugin(plugin_path);
        Circuit circuit(netlist, &plugin);
        std::optional<ThreadPool> pool;
        if (threads > 1) {
            pool.emplace(threads);
            circuit.set_device_threads(&*pool);
        }
        const auto count_calls = [&] {
            for (const Device& d : circuit.devices()) out.calls.push_back(d.instance->call_count());
        };
        try {
            out.run = run_netlist(circuit, {});
        } catch (const SimError&) {
            count_calls();
            throw;
        }
        count_calls();
    });
    set_thread_message_sink(nullptr);
    return out;
}

void expect_same_tables(const NetlistRun& got, const NetlistRun& want) {
    ASSERT_EQ(got.analyses.size(), want.analyses.size());
    for (std::size_t a = 0; a < want.analyses.size(); ++a) {
        const ResultTable& g = got.analyses[a].table;
        const ResultTable& w = want.analyses[a].table;
        ASSERT_EQ(g.columns, w.columns);
        ASSERT_EQ(g.rows.size(), w.rows.size()) << w.analysis;
        for (std::size_t r = 0; r < w.rows.size(); ++r) {
            for (std::size_t c = 0; c < w.columns.size(); ++c) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(g.rows[r][c]), std::bit_cast<std::uint64_t>(w.rows[r][c]))
                    << w.analysis << " row " << r << ", " << w.columns[c] << ": " << g.rows[r][c] << " against "
                    << w.rows[r][c];
            }
        }
        EXPECT_EQ(got.analyses[a].stats.newton_iterations, want.analyses[a].stats.newton_iterations);
        EXPECT_EQ(got.analyses[a].stats.step_requests, want.analyses[a].stats.step_requests);
    }
}

// Runs the netlist on one thread and on each of kThreadCounts, and expects
// the same run from each.
PooledRun expect_same_on_any_threads(const std::string& text, const std::string& plugin_path) {
    PooledRun serial = run_on_threads(text, plugin_path, 1);
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(fmt::format("{} threads", threads));
        const PooledRun pooled = run_on_threads(text, plugin_path, threads);
        EXPECT_EQ(pooled.error, serial.error);
        EXPECT_EQ(pooled.messages, serial.messages);
        // After an error the devices' states no longer matter: a device
        // after the failing one may have been called on another thread.
        if (serial.error.empty()) {
            EXPECT_EQ(pooled.calls, serial.calls);
        }
        expect_same_tables(pooled.run, serial.run);
    }
    return serial;
}

#ifdef HOSTSIM_REAL_PLUGIN

// Three kinds of rectifier branch from the source at "in", in turn: charge
// storage (TYPE_DYN=1), self-heated (TYPE_THERM=2), and static at the
// ambient it imports from node t, which follows V1 (40 + 4 V(in)); every
// fourth branch has two diodes in series, whose middle node two devices
// share.  36 branches, 42 devices.
std::string mixed_bank(const std::string& source, const std::string& analysis) {
    std::string t = "mixed bank\nV1 in 0 " + source + "\nVU u 0 40\nEAMB t u in 0 4\nRT t 0 1k\n";
    const char* kinds[] = {"TYPE_DYN=1 TAU=100n C0_JNCT=1n", "TYPE_THERM=2 R_THERM_I=5 C_THERM_J=1u", "TEMPAMB=V(t)"};
    for (int k = 1; k <= 36; ++k) {
        const char* kind = kinds[k % 3];
        t += fmt::format("R{0} in a{0} {1}\n", k, 5 + k);
        if (k % 4 == 0) {
            t += fmt::format("D{0}A a{0} m{0} {1}\nD{0}B m{0} o{0} {1}\n", k, kind);
        } else {
            t += fmt::format("D{0} a{0} o{0} {1}\n", k, kind);
        }
        t += fmt::format("C{0} o{0} 0 100n\nRL{0} o{0} 0 {1}\n", k, 20 + k);
    }
    return t + analysis;
}

TEST(DeviceThreads, ATransientOfAMixedBankIsTheSameOnAnyThreads) {
    const std::string text = mixed_bank("SIN(0 5 200k)", ".tran 20n 10u\n.print tran V(o1) V(m4) V(o36) I(V1) "
                                                         "D2:TEMP_JNCT D3:TEMP_JNCT D4A:I D6:I\n");
    const PooledRun serial = expect_same_on_any_threads(text, kRealPlugin);
    ASSERT_EQ(serial.error, "");
    EXPECT_GT(serial.run.analyses.at(0).table.rows.size(), 400u);
}

TEST(DeviceThreads, ADcSweepOfAMixedBankIsTheSameOnAnyThreads) {
    const std::string text = mixed_bank("DC 0", ".dc V1 -3 4 0.25\n");
    const PooledRun serial = expect_same_on_any_threads(text, kRealPlugin);
    ASSERT_EQ(serial.error, "");
    EXPECT_EQ(serial.run.analyses.at(0).table.rows.size(), 29u);
}

// 24 charge-storage rectifiers (TYPE_DYN=1) from one source: with no
// self-heated device the update test leaves out the unknowns whose columns
// of the Jacobian did not move, and each thread eliminates and recovers the
// internal unknowns of the devices it loads.
TEST(DeviceThreads, ATransientOfAChargeStorageBankIsTheSameOnAnyThreads) {
    std::string text = "charge storage bank\nV1 in 0 SIN(0 8 200k)\n";
    for (int k = 1; k <= 24; ++k) {
        text += fmt::format("R{0} in a{0} {1}\nD{0} a{0} o{0} TYPE_DYN=1 TAU=100n C0_JNCT=1n\n"
                            "C{0} o{0} 0 100n\nRL{0} o{0} 0 {2}\n",
                            k, 2 + k % 5, 30 + k);
    }
    text += ".options method=gear\n.tran 20n 10u\n.print tran V(o1) V(o13) V(o24) I(V1) D7:I\n";
    const PooledRun serial = expect_same_on_any_threads(text, kRealPlugin);
    ASSERT_EQ(serial.error, "");
    EXPECT_GT(serial.run.analyses.at(0).table.rows.size(), 400u);
}

// Recovery branches (TYPE_DYN=2), whose devices ask for smaller steps near
// their junctions' zero crossings (as they are shown the accepted points,
// mostly before an iteration), between groups of ten self-heated and
// charge-storing rectifiers that load before and after them.
std::string recovery_between_rectifiers() {
    std::string t = "recovery\nVS in 0 PWL(0 11.2 1u 11.2 1.01u -200 10u -200)\n";
    int device = 0;
    for (int group = 0; group < 3; ++group) {
        for (int k = 0; k < 10; ++k) {
            ++device;
            const char* kind = k % 2 == 0 ? "TYPE_THERM=2 R_THERM_I=5 C_THERM_J=1u" : "TYPE_DYN=1 TAU=100n C0_JNCT=1n";
            t += fmt::format("R{0} in a{0} {1}\nD{0} a{0} 0 {2}\n", device, 20 + device, kind);
        }
        t += fmt::format("RS{0} in r{0} 1\nL{0} r{0} k{0} 2u\nDR{0} k{0} 0 TYPE_DYN=2 TAU=500n C0_JNCT=1n\n"
                         "RSN{0} k{0} s{0} 47\nCSN{0} s{0} 0 10n\n",
                         group);
    }
    return t + ".options method=gear\n.tran 5n 3u\n.print tran V(k0) V(k2) D11:TEMP_JNCT D30:I DR1:I\n";
}

TEST(DeviceThreads, RecoveryDevicesAmongManyRunAsOnOneThread) {
    const PooledRun serial = expect_same_on_any_threads(recovery_between_rectifiers(), kRealPlugin);
    ASSERT_EQ(serial.error, "");
    EXPECT_GT(serial.run.analyses.at(0).stats.step_requests, 0u);
}

#endif

// Thirty test devices that never ask for smaller steps, the message of
// each Evaluate, and the vector block left locked by `leaking` (none: 0).
std::string talking_devices(std::initializer_list<int> leaking) {
    std::string t = "talking\nV1 in 0 SIN(0 1 1meg)\n";
    for (int k = 1; k <= 30; ++k) {
        const bool leaks = std::find(leaking.begin(), leaking.end(), k) != leaking.end();
        t += fmt::format("R{0} in a{0} 1k\nD{0} a{0} 0 C=1n TYPE_DYN=0 TALK=1 LEAKLOCK={1}\n", k, leaks ? 2 : 0);
    }
    return t + ".tran 10n 200n\n";
}

// Two test devices that ask for steps of at most 2 ns and 1 ns between
// groups of ten that never ask: the first step of the run and each after a
// corner of the source is asked for in a Newton iteration, first by the one
// of 2 ns, whose request decides; the devices after it are not called then.
std::string asking_devices() {
    std::string t = "asking\nV1 in 0 PWL(0 0 40n 1 80n 0)\n";
    for (int k = 1; k <= 32; ++k) {
        const char* asks = k == 11 ? "TYPE_DYN=2 MAXSTEP=2n" : k == 22 ? "TYPE_DYN=2 MAXSTEP=1n" : "TYPE_DYN=0";
        t += fmt::format("R{0} in a{0} 1k\nD{0} a{0} 0 C=1n {1}\n", k, asks);
    }
    return t + ".tran 10n 120n\n";
}

TEST(DeviceThreads, AStepRequestAmongManyDevicesIsHandledAsOnOneThread) {
    const PooledRun serial = expect_same_on_any_threads(asking_devices(), HOSTSIM_FAKE_DEVICE);
    ASSERT_EQ(serial.error, "");
    EXPECT_GT(serial.run.analyses.at(0).stats.step_requests, 3u);
}

TEST(DeviceThreads, MessagesComeInLoadOrderAsOnOneThread) {
    const PooledRun serial = expect_same_on_any_threads(talking_devices({}), HOSTSIM_FAKE_DEVICE);
    ASSERT_EQ(serial.error, "");
    EXPECT_GT(serial.messages.size(), 30u * 20u);
}

TEST(DeviceThreads, TheErrorOfTheFirstFailingDeviceInLoadOrderReachesTheCaller) {
    const PooledRun serial = expect_same_on_any_threads(talking_devices({26, 9, 17}), HOSTSIM_FAKE_DEVICE);
    EXPECT_NE(serial.error.find("plug-in left the vector block of D9 locked"), std::string::npos) << serial.error;
}

// Without --threads a large circuit takes two threads where there are two
// cores; a number the user names is taken as it is.
TEST(DeviceThreads, TwoThreadsByDefaultOnlyForLargeCircuitsOnSeveralCores) {
    const struct {
        unsigned asked;
        std::size_t devices;
        unsigned cores;
        unsigned threads;
    } cases[] = {
        {0, kDevicesForDefaultThreads, 2, 2},     {0, kDevicesForDefaultThreads, 15, 2},
        {0, kDevicesForDefaultThreads - 1, 2, 1}, {0, kDevicesForDefaultThreads, 1, 1},
        {0, kDevicesForDefaultThreads, 0, 1},  // the core count unknown
        {1, kDevicesForDefaultThreads, 15, 1},    {7, 4, 1, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_threads(c.asked, c.devices, c.cores), c.threads)
            << c.asked << " asked, " << c.devices << " devices, " << c.cores << " cores";
    }
}

}  // namespace
}  // namespace hostsim::test
