// Circuits run at the same time on threads of their own, each loading the
// real plug-in: the plug-in's callbacks carry no context, yet each run
// answers its own devices' imports and sees its own parameter-list errors.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/error.h"
#include "engine/plugin.h"
#include "helpers.h"

namespace hostsim::test {
namespace {

const std::string& kReal = kRealPlugin;

constexpr int kRounds = 20;

// A diode driven by a sine through 1 Ohm, isothermal at the ambient it
// imports from the source VAMB: its junction temperature is that ambient
// at every point.
std::string imported_ambient(double ambient) {
    return fmt::format(R"(ambient from a source
VAMB t 0 {}
RT t 0 1k
V1 a 0 SIN(0 1 1meg)
R1 a k 1
D1 k 0 TEMPAMB=VAMB
.tran 10n 3u
.print tran D1:TEMP_JNCT
)",
                       ambient);
}

// What one thread's runs saw that they should not have.
struct Outcome {
    int wrong_points = 0;
    std::string error;
};

Outcome run_rounds(double ambient) {
    Outcome outcome;
    try {
        for (int round = 0; round < kRounds; ++round) {
            const Simulation run = simulate(imported_ambient(ambient), kReal);
            for (double t : run.table("tran").values("D1:TEMP_JNCT")) outcome.wrong_points += t != ambient;
        }
    } catch (const SimError& e) {
        outcome.error = e.what();
    }
    return outcome;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        if (kReal.empty()) GTEST_SKIP() << "the plug-in is not part of this build";
    }
};

TEST_F(Threads, TwoCircuitsAtOnceEachFetchTheirOwnImports) {
    Outcome cool, hot;
    std::thread a([&] { cool = run_rounds(40.0); });
    std::thread b([&] { hot = run_rounds(80.0); });
    a.join();
    b.join();
    for (const Outcome* o : {&cool, &hot}) {
        EXPECT_EQ(o->error, "");
        EXPECT_EQ(o->wrong_points, 0);
    }
}

TEST_F(Threads, ParameterListErrorsCountOnTheThreadThatMetThem) {
    // One thread starts instances whose lists carry one item too many,
    // which the plug-in reports as a broken list; the other runs a sound
    // circuit meanwhile, which must not take that report for its own.
    std::atomic<int> rejected{0};
    std::string sound_error;
    set_message_sink([](int, const std::string&) {});
    {
        const PluginLibrary library(kReal);
        std::string too_long;
        for (const SchemaItem& p : library.parameters()) too_long += p.default_text + ",";
        too_long += "1";
        std::thread broken([&] {
            for (int round = 0; round < 50 * kRounds; ++round) {
                PluginInstance instance(library, "DBAD", too_long);
                try {
                    instance.init(Family::Dc);
                } catch (const SimError&) {
                    ++rejected;
                }
            }
        });
        std::thread sound([&] {
            try {
                for (int round = 0; round < 10 * kRounds; ++round) simulate(kForwardSweep, kReal);
            } catch (const SimError& e) {
                sound_error = e.what();
            }
        });
        broken.join();
        sound.join();
    }
    set_message_sink([](int severity, const std::string& text) {
        std::cerr << describe_message(severity, text) << '\n';
    });
    EXPECT_EQ(rejected, 50 * kRounds);
    EXPECT_EQ(sound_error, "");
}

}  // namespace
}  // namespace hostsim::test
