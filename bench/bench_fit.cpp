// The time of a full datasheet's fit on 2 threads (goal: within 20 s), with
// the number of simulations it ran.
#include <benchmark/benchmark.h>

#include "datasheet.h"
#include "fit.h"

namespace {

void BM_FullDatasheetFit(benchmark::State& state) {
    const fit::Datasheet sheet = fit::read_datasheet(FIT_BENCH_DATASHEET);
    const fit::Simulator simulator(DIODE_UDM_PATH);
    fit::ThreadPool pool(static_cast<unsigned>(state.range(0)));
    std::size_t missed = 0;
    for (auto _ : state) {
        const fit::FitResult result = fit::fit_datasheet({sheet, simulator, pool});
        missed = 0;
        for (const fit::FigureResult& f : result.figures) missed += !f.met();
        benchmark::DoNotOptimize(result);
    }
    state.counters["simulations"] = static_cast<double>(simulator.runs()) / static_cast<double>(state.iterations());
    state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_FullDatasheetFit)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
