// Cost of one Evaluate call through the export, with the blocks locked and
// unlocked as a host sees it, against the cost of one exp call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diode_udm.h"
#include "plugin_loader.h"
#include "winmem.h"

namespace {

diode::DynamicLibrary& plugin() {
    static diode::DynamicLibrary lib(DIODE_UDM_PATH);
    return lib;
}

UDMMain64Fn main64() {
    static UDMMain64Fn fn = [] {
        auto init = plugin().symbol<UDMInitFn>("UDMInit");
        PluginInfo info{};
        init(nullptr, nullptr, &info);
        return plugin().symbol<UDMMain64Fn>("UDMMain64");
    }();
    return fn;
}

double g_exp_ns = 0.0;  // measured by BM_Exp, which runs first

void put16(unsigned char* d, int at, std::size_t v) {
    const auto value = static_cast<std::uint16_t>(v);
    std::memcpy(d + at, &value, 2);
}

// One instance with its four blocks, Init and Setup done.
class Device {
public:
    Device(int family, const char* therm) {
        state_ = GlobalAlloc(GHND, UDM_STATE_SIZE);
        descriptor_ = GlobalAlloc(GHND, 64);
        // Every parameter at its default text but the thermal mode.
        std::string list = std::string("1,") + therm + ",0,23.0,23.0,1.1,1e6,1e4,1e3,1m,1.35,1e-14,1m,30p,0.6,0.5,"
                           "0.5,10n,2,1n,1e3,0.95,0.1,5,1m,1u,10m,1,0.1,10m,10,5.7e-12,10,0";
        family_ = family;
        call(UDM_STAGE_INIT, list.data());
        auto* d = static_cast<unsigned char*>(GlobalLock(descriptor_));
        std::uint16_t internal, entries;
        std::memcpy(&internal, d + UDM_DESC_INTERNAL_COUNT, 2);
        std::memcpy(&entries, d + UDM_DESC_ENTRY_COUNT, 2);
        variables_ = 2u + internal;
        vector_ = GlobalAlloc(GHND, 16 * variables_);
        matrix_ = GlobalAlloc(GHND, 17u * entries);
        std::memcpy(d + UDM_DESC_VECTOR_BLOCK, &vector_, 8);
        std::memcpy(d + UDM_DESC_MATRIX_BLOCK, &matrix_, 8);
        put16(d, UDM_DESC_SOLUTION_OFFSET, 0);
        put16(d, UDM_DESC_RHS_OFFSET, 8 * variables_);
        put16(d, UDM_DESC_ROW_OFFSET, 0);
        put16(d, UDM_DESC_COLUMN_OFFSET, 4u * entries);
        put16(d, UDM_DESC_VALUE_OFFSET, 8u * entries);
        put16(d, UDM_DESC_FLAG_OFFSET, 16u * entries);
        GlobalUnlock(descriptor_);
        call(UDM_STAGE_SETUP, nullptr);
        // A conducting device, a little warm.
        auto* x = static_cast<double*>(GlobalLock(vector_));
        x[2] = 0.75;
        x[3] = 0.76;
        x[4] = 10.0;
        x[5] = 10.0;
        x[6] = 10.0;
        x[7] = 3.0;
        x[8] = 2.0;
        x[9] = 1.0;
        GlobalUnlock(vector_);
    }
    ~Device() {
        call(UDM_STAGE_RELEASE, nullptr);
        for (HGLOBAL h : {vector_, matrix_, descriptor_, state_}) GlobalFree(h);
    }
    int evaluate() { return call(UDM_STAGE_EVALUATE, nullptr); }

private:
    int call(int stage, char* text) {
        return main64()(family_ + stage, text, context_, out_, state_, descriptor_);
    }
    int family_;
    std::size_t variables_ = 0;
    HGLOBAL state_, descriptor_, vector_ = nullptr, matrix_ = nullptr;
    double context_[UDM_CTX_SIZE] = {0.0, 1e-6, 1e-9, 1e9, 0.0, 1e-15};
    double out_[2] = {};
};

template <typename Body>
double nanoseconds_per_iteration(benchmark::State& state, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / static_cast<double>(state.iterations());
}

void BM_Exp(benchmark::State& state) {
    double x = 0.1;
    g_exp_ns = nanoseconds_per_iteration(state, [&x] {
        benchmark::DoNotOptimize(x = std::exp(x) * 1e-3 + 0.1);
    });
    state.counters["ns_per_call"] = g_exp_ns;
}

void BM_Evaluate(benchmark::State& state, int family, const char* therm) {
    Device device(family, therm);
    int status = 0;
    const double ns = nanoseconds_per_iteration(state, [&] { status |= device.evaluate(); });
    if (status != 0) state.SkipWithError("Evaluate returned an error");
    state.counters["ns_per_call"] = ns;
    if (g_exp_ns > 0.0) state.counters["exp_calls_per_call"] = ns / g_exp_ns;
}

}  // namespace

BENCHMARK(BM_Exp);
BENCHMARK_CAPTURE(BM_Evaluate, Dc_isothermal, UDM_FAMILY_DC, "0");
BENCHMARK_CAPTURE(BM_Evaluate, Dc_thermal, UDM_FAMILY_DC, "2");
BENCHMARK_CAPTURE(BM_Evaluate, Transient_isothermal, UDM_FAMILY_TRANSIENT, "0");
BENCHMARK_CAPTURE(BM_Evaluate, Transient_dynamic_thermal, UDM_FAMILY_TRANSIENT, "2");

BENCHMARK_MAIN();
