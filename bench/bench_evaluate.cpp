// Cost of one Evaluate call through the export, with the blocks locked and
// unlocked as a host sees it, against the cost of one exp call: for every
// family and every combination of the thermal and the dynamic mode, at a
// forward point of a conducting, slightly warm device.  The same point again
// at every call is what a host's first iteration of a time point sees after
// the last one converged; the rows with a moving temperature or a moving
// solution are what the iterations before convergence see.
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
    Device(int family, int therm, int dyn) {
        state_ = GlobalAlloc(GHND, UDM_STATE_SIZE);
        descriptor_ = GlobalAlloc(GHND, 64);
        // Every parameter at its default text but the two modes.
        std::string list = "1," + std::to_string(therm) + "," + std::to_string(dyn) + ",23.0,23.0,1.1,1e6,1e4,1e3,1m,1.35,1e-14,1m,30p,0.6,0.5,"
                           "0.5,10n,2,1n,1e3,0.95,0.1,5,1m,1u,10m,1,0.1,10m,10,5.7e-12,10,0";
        family_ = family;
        call(UDM_STAGE_INIT, list.data());
        auto* d = static_cast<unsigned char*>(GlobalLock(descriptor_));
        std::uint16_t internal, entries;
        std::memcpy(&internal, d + UDM_DESC_INTERNAL_COUNT, 2);
        std::memcpy(&entries, d + UDM_DESC_ENTRY_COUNT, 2);
        variables_ = 2u + internal;
        // Room for complex right-hand sides and values: Ac writes pairs.
        vector_ = GlobalAlloc(GHND, 24 * variables_);
        matrix_ = GlobalAlloc(GHND, 25u * entries);
        std::memcpy(d + UDM_DESC_VECTOR_BLOCK, &vector_, 8);
        std::memcpy(d + UDM_DESC_MATRIX_BLOCK, &matrix_, 8);
        put16(d, UDM_DESC_SOLUTION_OFFSET, 0);
        put16(d, UDM_DESC_RHS_OFFSET, 8 * variables_);
        put16(d, UDM_DESC_ROW_OFFSET, 0);
        put16(d, UDM_DESC_COLUMN_OFFSET, 4u * entries);
        put16(d, UDM_DESC_VALUE_OFFSET, 8u * entries);
        put16(d, UDM_DESC_FLAG_OFFSET, 24u * entries);
        GlobalUnlock(descriptor_);
        call(UDM_STAGE_SETUP, nullptr);
        // A conducting device, a little warm; Ac reads only the operating
        // point, which Setup took.
        if (family == UDM_FAMILY_AC) return;
        auto* x = static_cast<double*>(GlobalLock(vector_));
        x[2] = 0.75;
        x[3] = 0.76;
        x[4] = 10.0;
        x[5] = 10.0;
        x[6] = 10.0;
        x[7] = 3.0;
        x[8] = 2.0;
        x[9] = 1.0;
        if (family == UDM_FAMILY_TRANSIENT) x[16] = 0.75;  // the capacitor's node, forward biased too
        GlobalUnlock(vector_);
    }
    ~Device() {
        call(UDM_STAGE_RELEASE, nullptr);
        for (HGLOBAL h : {vector_, matrix_, descriptor_, state_}) GlobalFree(h);
    }
    int evaluate() { return call(UDM_STAGE_EVALUATE, nullptr); }
    HGLOBAL vector() const { return vector_; }
    void set_time(double t) { context_[UDM_CTX_TIME] = t; }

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

// Evaluates `device` over and over, `move(x)` changing the solution in the
// vector block before each call.  The bench holds a lock of its own on the
// vector block to move it; the plug-in's locks nest inside.
template <typename Move>
void run_evaluates(benchmark::State& state, Device& device, Move move) {
    auto* x = static_cast<double*>(GlobalLock(device.vector()));
    int status = 0;
    const double ns = nanoseconds_per_iteration(state, [&] {
        move(x);
        status |= device.evaluate();
    });
    GlobalUnlock(device.vector());
    if (status != 0) state.SkipWithError("Evaluate returned an error");
    state.counters["ns_per_call"] = ns;
    if (g_exp_ns > 0.0) state.counters["exp_calls_per_call"] = ns / g_exp_ns;
}

// The same solution at every call.
void BM_Evaluate(benchmark::State& state, int family, int therm, int dyn) {
    Device device(family, therm, dyn);
    run_evaluates(state, device, [](double*) {});
}

// As a Newton iteration sees it in the thermal modes: the junction's rise
// moves a little at every call, so that no result of the temperature
// scaling can be reused.
void BM_EvaluateMoving(benchmark::State& state, int family, int therm, int dyn) {
    Device device(family, therm, dyn);
    double step = 1e-3;
    run_evaluates(state, device, [&](double* x) {
        x[7] += step;
        step = -step;
        x[7] += 1e-9;
    });
}

// As a Newton iteration that has not converged sees it: the electrical
// solution (junction voltage and current, the capacitor's node) moves a
// little at every call, so that no law at the solution repeats.
void BM_EvaluateMovingPoint(benchmark::State& state, int family, int therm, int dyn) {
    Device device(family, therm, dyn);
    double factor = 1.0 + 1e-6;
    run_evaluates(state, device, [&](double* x) {
        for (int v : {2, 3, 4, 16}) x[v] *= factor;
        factor = 1.0 / factor;
        x[4] += 1e-9;
    });
}

// A transient as a host of two to three Newton iterations per step sees
// it, through 2 A forward with warm thermal nodes: every third call comes at
// a new time point, the step's three calls approach its solution from a
// predicted one, and from step to step the current and the rises drift, so
// that neither the temperature scaling nor any law at the solution repeats.
void BM_EvaluateTransientSteps(benchmark::State& state, int therm, int dyn) {
    Device device(UDM_FAMILY_TRANSIENT, therm, dyn);
    constexpr double kStep = 1e-9;
    constexpr double kApproach[3] = {1e-4, 1e-7, 0.0};  // relative distance from the step's solution
    const double forward[] = {1.1, 1.102, 2.0, 2.0, 2.0, 10.0, 6.0, 3.0};  // variables 2 to 9
    constexpr double kDriftBound = 1e-3;  // the drift turns back at this relative distance
    double drift = 1.0, drift_step = 1e-7, time = 1e-6;
    int call = 0;
    run_evaluates(state, device, [&](double* x) {
        if (call == 0) {
            time += kStep;
            device.set_time(time);
            if (std::fabs(drift - 1.0) > kDriftBound) drift_step = -drift_step;
            drift += drift_step;
        }
        const double scale = drift * (1.0 + kApproach[call]);
        for (int v = 2; v <= 9; ++v) x[v] = forward[v - 2] * scale;
        x[16] = forward[0] * scale;
        call = call == 2 ? 0 : call + 1;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // BM_Exp first: the ratios of the others divide by its time.
    benchmark::RegisterBenchmark("BM_Exp", BM_Exp);
    const struct {
        const char* name;
        int code;
    } families[] = {{"Transient", UDM_FAMILY_TRANSIENT}, {"Dc", UDM_FAMILY_DC}, {"Ac", UDM_FAMILY_AC}};
    for (const auto& family : families) {
        for (int therm = 0; therm <= 2; ++therm) {
            for (int dyn = 0; dyn <= 2; ++dyn) {
                const std::string name = std::string("BM_Evaluate/") + family.name + "/therm" + std::to_string(therm) +
                                         "/dyn" + std::to_string(dyn);
                benchmark::RegisterBenchmark(name.c_str(), BM_Evaluate, family.code, therm, dyn);
            }
        }
    }
    for (const auto& family : {families[0], families[1]}) {
        for (int therm = 1; therm <= 2; ++therm) {
            const std::string name = std::string("BM_EvaluateMoving/") + family.name + "/therm" + std::to_string(therm) + "/dyn1";
            benchmark::RegisterBenchmark(name.c_str(), BM_EvaluateMoving, family.code, therm, 1);
        }
    }
    for (const auto& family : {families[0], families[1]}) {
        for (int therm : {0, 2}) {
            const std::string name = std::string("BM_EvaluateMovingPoint/") + family.name + "/therm" +
                                     std::to_string(therm) + "/dyn" + std::to_string(therm);
            benchmark::RegisterBenchmark(name.c_str(), BM_EvaluateMovingPoint, family.code, therm, therm);
        }
    }
    benchmark::RegisterBenchmark("BM_EvaluateTransientSteps/therm2/dyn1", BM_EvaluateTransientSteps, 2, 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
