// The temperature scaling against the computation it shortcuts: the
// thermal voltage and saturation current bit for bit, and the crossover
// current, cached or Newton-started from the last one, against Newton from
// 10 A as the scaling always ran it.  Sequences of inputs as a simulation
// brings them: repeated, nudged by a Newton iteration, stepped by a time
// point, jumped, and with saturation currents on both sides of Ut / 1e9,
// where the law has no positive crossover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/host_blocks.h"
#include "model/evaluation.h"

namespace {

using diode::Param;

// The scaling as written: Newton from 10 A, twenty steps at most.
struct Scaled {
    double ut, is, crossover;
};
Scaled written_scaling(double temperature, double m, double isat0, double vgap, double temp0) {
    const double t = temperature + 273.15;
    const double t0 = temp0 + 273.15;
    const double ut = m * t * 8.616e-5;
    const double ratio = t / t0;
    const double is = isat0 * ratio * ratio * ratio * std::exp(vgap / (ut + 1e-6) * (t - t0) / t0);
    double x = 10.0;
    double next = x;
    for (int step = 0; step < 20; ++step) {
        const double f = 1e9 * x - ut * std::log(x / is + 1.0);
        const double slope = 1e9 - ut / (x + is);
        next = x - f / slope;
        if (std::fabs(next - x) <= std::fabs(next) * 1e-12) break;
        x = next;
    }
    return {ut, is, next};
}

// An evaluation with no host blocks behind it: the scaling reads none.
class Scaling {
public:
    Scaling() : descriptor_(descriptor_bytes_), vector_(buffer_, descriptor_), matrix_(buffer_, descriptor_) {
        std::memset(static_cast<void*>(&state_), 0, sizeof state_);
        state_.scaling_temperature = 20.0;
    }
    void set(Param p, double v) { state_.slots[static_cast<int>(p)].value = v; }
    // One scaling at the junction temperature `wanted`.
    diode::Evaluation run(double wanted) {
        state_.TEMP_JNCT = wanted;
        diode::Evaluation e{state_, vector_, matrix_, diode::Family::Transient, 0.0, 0.0, 0.0, 0.0, nullptr};
        diode::ScaleTemperature(e);
        return e;
    }
    // The crossover current of the last scaling, found now if not before.
    double crossover() { return diode::CrossoverCurrent(state_); }
    bool on_law(double ij, double law_voltage) { return diode::OnJunctionLaw(state_, ij, law_voltage); }
    const diode::InstanceState& state() const { return state_; }

private:
    unsigned char descriptor_bytes_[64] = {};
    unsigned char buffer_[64] = {};
    diode::InstanceState state_;
    diode::DescriptorView descriptor_;
    diode::VectorView vector_;
    diode::MatrixView matrix_;
};

double relative(double a, double b) {
    if (a == b) return 0.0;
    return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

TEST(Crossover, CachedAndWarmStartedScalingEqualsTheWrittenOne) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double largest = 0.0;
    int calls = 0, skipped = 0, without_root = 0, warm = 0;
    for (int sequence = 0; sequence < 400; ++sequence) {
        Scaling scaling;
        double m = 0.8 + 1.7 * u(rng), vgap = 0.6 + 0.9 * u(rng), temp0 = -20.0 + 120.0 * u(rng);
        double isat0 = std::pow(10.0, -16.0 + 10.0 * u(rng));
        double temperature = -40.0 + 190.0 * u(rng);
        for (int call = 0; call < 50; ++call) {
            const double r = u(rng);
            if (r < 0.4) {
                temperature += 1e-3 * (u(rng) - 0.5);  // a Newton iteration
            } else if (r < 0.6) {
                temperature += 2.0 * (u(rng) - 0.5);  // a time point
            } else if (r < 0.65) {
                temperature = -40.0 + 190.0 * u(rng);  // a jump
            } else if (r < 0.7) {
                isat0 = std::pow(10.0, -16.0 + 10.0 * u(rng));  // an imported value changed
            } else if (r < 0.72) {
                m = 0.8 + 1.7 * u(rng);
            }  // else the same inputs again
            scaling.set(Param::M, m);
            scaling.set(Param::ISAT0, isat0);
            scaling.set(Param::VGAP, vgap);
            scaling.set(Param::TEMP0, temp0);
            const bool had_result = scaling.state().crossover_held != 0;
            const diode::Evaluation e = scaling.run(temperature);
            // A junction current asks for the crossover only now and then:
            // the next Newton starts from a root of inputs further back.
            const bool asked = u(rng) < 0.5;
            const Scaled want = written_scaling(scaling.state().scaling_temperature, m, isat0, vgap, temp0);
            SCOPED_TRACE(::testing::Message() << "sequence " << sequence << " call " << call << ": T "
                                              << scaling.state().scaling_temperature << ", M " << m << ", ISAT0 "
                                              << isat0 << ", Ut " << want.ut << ", Is " << want.is);
            EXPECT_EQ(e.thermal_voltage, want.ut);
            EXPECT_EQ(e.saturation_current, want.is);
            const bool root = want.ut > 1e9 * want.is;
            if (!asked) {
                ++skipped;
            } else if (!root) {
                // No positive root: every step runs, from 10 A, as written.
                EXPECT_EQ(scaling.crossover(), want.crossover);
                ++without_root;
            } else {
                const double crossover = scaling.crossover();
                EXPECT_LE(relative(crossover, want.crossover), 1e-12) << crossover << " against " << want.crossover;
                largest = std::max(largest, relative(crossover, want.crossover));
                warm += had_result;
            }
            ++calls;
            if (HasFailure()) return;
        }
    }
    std::printf("%d scalings, %d without the crossover asked for, %d without a positive crossover, %d with a "
                "root of earlier inputs at hand; largest relative difference of the crossover %.3g\n",
                calls, skipped, without_root, warm, largest);
}

// The junction's choice between the law and the line, against the choice
// by the root (the line up to the root Newton finds, the law above it; the
// root itself is held against the written one above): currents
// at the root and within 1e-12 to 1e3 of it on either side, and spread over
// forty decades, at scalings with and without a positive crossover and
// near the double root, where Newton's twenty steps may end far from 0 or
// from the root.  The temperature moves a little at every call, so
// that each choice that needs the root runs Newton from an earlier root.
TEST(Crossover, TheJunctionTakesTheLawWhereTheWrittenRootSaysSo) {
    const double offsets[] = {-1e-3, -1e-6, -1e-9, -1e-12, 0.0, 1e-12, 1e-9, 1e-7, 1e-6, 2e-6, 1e-5, 1e-3, 1.0, 1e3};
    std::mt19937_64 rng(34);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int choices = 0, without_root = 0, without_newton = 0;
    // Is against Ut / 1e9 in the sequences near the double root: without a
    // positive root, at it, and with one too close for the warm start.
    const double near_double_root[] = {0.7, 1.0 - 1e-3, 1.0 - 1e-6, 1.0 - 1e-9, 1.0, 1.0 + 1e-9, 1.0 + 1e-6, 1.0 + 1e-3, 1.4};
    for (int sequence = 0; sequence < 300; ++sequence) {
        Scaling scaling;
        const double m = 0.8 + 1.7 * u(rng), vgap = 0.6 + 0.9 * u(rng), temp0 = -20.0 + 120.0 * u(rng);
        const bool by_double_root = sequence % 3 == 0;
        const double factor = near_double_root[sequence / 3 % 9];
        double isat0 = std::pow(10.0, -16.0 + 10.0 * u(rng));
        double temperature = -40.0 + 190.0 * u(rng);
        scaling.set(Param::M, m);
        scaling.set(Param::VGAP, vgap);
        scaling.set(Param::TEMP0, temp0);
        for (int call = 0; call < 40; ++call) {
            temperature += 1e-3 * (u(rng) - 0.5);
            if (by_double_root) {
                const Scaled at = written_scaling(temperature, m, 1.0, vgap, temp0);
                isat0 = at.ut / 1e9 / at.is * factor;
            }
            scaling.set(Param::ISAT0, isat0);
            const diode::Evaluation e = scaling.run(temperature);
            const double t = scaling.state().scaling_temperature;
            const Scaled want = written_scaling(t, m, isat0, vgap, temp0);
            const double ij = call < 28 ? want.crossover * (1.0 + offsets[call % 14]) * (call < 14 ? 1.0 : -1.0)
                                        : std::pow(10.0, -40.0 + 43.0 * u(rng));
            if (!(ij > 0.0)) continue;
            const double law_voltage = e.thermal_voltage * std::log(ij / e.saturation_current + 1.0);
            SCOPED_TRACE(::testing::Message() << "sequence " << sequence << " call " << call << ": Ut " << want.ut
                                              << ", Is " << want.is << ", crossover " << want.crossover << ", I "
                                              << ij);
            const bool on_law = scaling.on_law(ij, law_voltage);
            const bool newton_ran = scaling.state().crossover_held == diode::kCrossoverOfTheseInputs;
            // Twice the root and more, at a root well apart from the double
            // one, the law's voltage lies far below the line's.
            if (want.ut > 1.5e9 * want.is && ij >= want.is && ij > 2.0 * want.crossover) {
                EXPECT_FALSE(newton_ran);
            }
            without_newton += !newton_ran;
            // Newton from the same start as the choice would have run it.
            EXPECT_EQ(on_law, ij > scaling.crossover());
            without_root += !(want.ut > 1e9 * want.is);
            ++choices;
            if (HasFailure()) return;
        }
    }
    std::printf("%d choices, %d without a positive crossover, %d made without Newton\n", choices, without_root,
                without_newton);
}

}  // namespace
