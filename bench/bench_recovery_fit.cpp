// Cost of one charge fit of the recovery waveform: a typical turn-off, a
// charge beyond the search's reach (every outer iteration runs), and a shape
// for which neither search converges (every iteration of both runs: the
// bound of 999 outer times 1000 inner iterations).
#include <benchmark/benchmark.h>

#include "model/recovery_fit.h"

namespace {

struct FitCase {
    diode::RecoveryShape shape;
    double q0;
    double slope;
};

// 10 A with TAU 500 ns, falling at 100 A/us.
constexpr FitCase kTypical{{0.95, 0.1, 5.0, 500e-9}, 5e-6, -1e8};
// 100 A with TAU 10 ns, falling at 10 A/us: the peak time lies beyond 2 T0.
constexpr FitCase kBeyondReach{{0.95, 0.1, 5.0, 10e-9}, 1e-6, -1e7};
// BETA of 1: the slope match has no fixed point and the charges are no numbers.
constexpr FitCase kNoFixedPoint{{1.0, 0.1, 5.0, 500e-9}, 5e-6, -1e8};

void BM_ChargeFit(benchmark::State& state, FitCase c) {
    diode::ChargeFitResult fit{};
    for (auto _ : state) {
        fit = diode::ChargeFit(c.shape, c.q0, c.slope);
        benchmark::DoNotOptimize(fit);
    }
    state.counters["outer"] = fit.outer_iterations;
    state.counters["inner"] = fit.inner_iterations;
}

BENCHMARK_CAPTURE(BM_ChargeFit, typical, kTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChargeFit, beyond_reach, kBeyondReach)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ChargeFit, no_fixed_point, kNoFixedPoint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
