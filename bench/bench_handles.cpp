// The handle calls on their own: one GlobalLock+GlobalUnlock pair of a live
// block, the pair inside one plug-in Evaluate is made of, on one thread and on
// several threads that share the blocks, the pair with the size taken by the
// lock, and GlobalSize and GlobalFlags.
#include <benchmark/benchmark.h>

#include <vector>

#include "winmem.h"

namespace {

void BM_LockUnlockPair(benchmark::State& state) {
    static HGLOBAL shared = nullptr;
    if (state.thread_index() == 0) shared = GlobalAlloc(GHND, 256);
    // Thread 0 allocates before any thread passes the first iteration.
    for (auto _ : state) {
        void* p = GlobalLock(shared);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(GlobalUnlock(shared));
    }
    if (state.thread_index() == 0) {
        GlobalFree(shared);
        shared = nullptr;
    }
}
BENCHMARK(BM_LockUnlockPair)->Threads(1)->Threads(4)->UseRealTime();

// Each thread locks its own block: no shared cache line but the mutex (if any).
void BM_LockUnlockPairOwnBlock(benchmark::State& state) {
    HGLOBAL own = GlobalAlloc(GHND, 256);
    for (auto _ : state) {
        void* p = GlobalLock(own);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(GlobalUnlock(own));
    }
    GlobalFree(own);
}
BENCHMARK(BM_LockUnlockPairOwnBlock)->Threads(1)->Threads(4)->UseRealTime();

// The pair a plug-in that checks sizes makes: the lock gives the size too.
void BM_LockWithSizeUnlockPair(benchmark::State& state) {
    HGLOBAL own = GlobalAlloc(GHND, 256);
    for (auto _ : state) {
        SIZE_T size = 0;
        void* p = GlobalLockWithSize(own, &size);
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(GlobalUnlock(own));
    }
    GlobalFree(own);
}
BENCHMARK(BM_LockWithSizeUnlockPair);

void BM_SizeAndFlags(benchmark::State& state) {
    HGLOBAL own = GlobalAlloc(GHND, 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GlobalSize(own));
        benchmark::DoNotOptimize(GlobalFlags(own));
    }
    GlobalFree(own);
}
BENCHMARK(BM_SizeAndFlags);

}  // namespace

BENCHMARK_MAIN();
