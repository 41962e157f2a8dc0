// One Newton iteration's load of a bank of plug-in devices, each across its
// own node pair: the Evaluate of every device and the assembly of what it
// returns into the Jacobian slots, residual rows and row scales, with the
// zero-filled vectors an assembly starts from.  Then the linear solve of
// that Jacobian, by KLU on the whole matrix or condensed onto the pins.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/condense.h"
#include "engine/device_loads.h"
#include "engine/elements/device.h"
#include "engine/integration.h"
#include "engine/netlist.h"
#include "engine/plugin.h"
#include "engine/sparse.h"
#include "engine/thread_pool.h"

namespace {

using namespace hostsim;

struct Bank {
    explicit Bank(int count) : netlist(parse_netlist(text(count), "bank.cir")), plugin(DIODE_UDM_PATH), circuit(netlist, &plugin) {
        for (int i = 0; i < circuit.node_count(); ++i) unknowns.push_back({"V", UnknownKind::Voltage, 0});
        for (const auto& d : circuit.devices()) {
            devices.push_back(std::make_unique<DeviceElement>(*d.element, d.anode, d.cathode, *d.instance, 1e-12));
            devices.back()->init(Family::Transient, unknowns);
            devices.back()->setup("");
        }
        for (auto& d : devices) {
            d->reserve(pattern);
            d->add_dynamics(dynamics, Options{});
        }
        // Each node's tie to the rest of a circuit (its source or load).
        for (int i = 0; i < circuit.node_count(); ++i) pattern.add(i, i);
        pattern.finalize(static_cast<int>(unknowns.size()));
        for (auto& d : devices) d->bind(pattern);
        history = History(dynamics.size());
        history.start(std::vector<double>(dynamics.size()), 0.0);
        x.assign(unknowns.size(), 0.0);
        for (int i = 0; i < circuit.node_count(); i += 2) x[static_cast<std::size_t>(i)] = 0.6;
        f.resize(unknowns.size());
        scale.resize(unknowns.size());
        jacobian.resize(static_cast<std::size_t>(pattern.nonzeros()));
        point.time = 1e-8;
        set_integration(point, Integration::Trapezoidal, 1e-8, 1e-8);
        point.step = 1e-8;
        point.min_step = 1e-15;
    }
    ~Bank() {
        for (auto& d : devices) d->instance().release();
    }
    static std::string text(int count) {
        std::string t = "bank\n";
        for (int k = 1; k <= count; ++k) t += fmt::format("V{0} a{0} 0 1\nR{0} o{0} 0 1k\nD{0} a{0} o{0}\n", k);
        return t + ".tran 10n 100n\n";
    }

    Netlist netlist;
    PluginLibrary plugin;
    Circuit circuit;
    std::vector<Unknown> unknowns;
    std::vector<std::unique_ptr<DeviceElement>> devices;
    SparsePattern pattern;
    DynamicQuantities dynamics;
    History history;
    std::vector<double> x, f, scale, jacobian;
    Point point;
};

void BM_LoadDeviceBank(benchmark::State& state) {
    Bank bank(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Assembly assembly(bank.x, bank.point, bank.history, bank.dynamics, bank.f, bank.jacobian, bank.scale);
        for (auto& d : bank.devices) benchmark::DoNotOptimize(d->load(assembly));
        benchmark::DoNotOptimize(bank.f.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadDeviceBank)->Arg(4)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Factor and solve of the bank's Jacobian after one load, each node tied to
// ground through 1 mS; range(1) 0: KLU on the whole matrix, 1: condensed.
void BM_SolveDeviceBank(benchmark::State& state) {
    Bank bank(static_cast<int>(state.range(0)));
    Assembly assembly(bank.x, bank.point, bank.history, bank.dynamics, bank.f, bank.jacobian, bank.scale);
    for (auto& d : bank.devices) d->load(assembly);
    for (int i = 0; i < bank.circuit.node_count(); ++i) {
        bank.jacobian[static_cast<std::size_t>(bank.pattern.slot(i, i))] += 1e-3;
    }
    std::vector<std::vector<int>> blocks;
    for (const auto& d : bank.devices) blocks.emplace_back(d->internal_unknowns().begin(), d->internal_unknowns().end());
    std::unique_ptr<LinearSolver> solver;
    if (state.range(1) == 0) {
        solver = std::make_unique<KluSolver>(bank.pattern);
    } else {
        solver = std::make_unique<CondensedSolver>(bank.pattern, blocks);
    }
    std::vector<double> dx(bank.f.size());
    for (auto _ : state) {
        if (!solver->factor(bank.jacobian)) {
            state.SkipWithError("singular matrix");
            break;
        }
        for (std::size_t i = 0; i < dx.size(); ++i) dx[i] = -bank.f[i];
        solver->solve(dx);
        benchmark::DoNotOptimize(dx.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SolveDeviceBank)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

// The same load as a system makes it: one device after the other (one
// thread), or the Evaluate calls spread over a pool of threads.
void BM_LoadDeviceBankOnThreads(benchmark::State& state) {
    Bank bank(static_cast<int>(state.range(0)));
    ThreadPool pool(static_cast<unsigned>(state.range(1)));
    std::vector<DeviceElement*> devices;
    for (auto& d : bank.devices) devices.push_back(d.get());
    DeviceLoads loads(devices, bank.pattern, bank.dynamics.size(), pool);
    for (auto _ : state) {
        if (pool.threads() > 1) {
            Assembly assembly(bank.x, bank.point, bank.history, bank.dynamics, bank.f, bank.jacobian, bank.scale,
                              Assembly::Start::Zero);
            benchmark::DoNotOptimize(loads.load(assembly, bank.f, bank.jacobian, bank.scale, [] {}));
        } else {
            // As the system loads them: each device with the next one's data asked for.
            Assembly assembly(bank.x, bank.point, bank.history, bank.dynamics, bank.f, bank.jacobian, bank.scale);
            for (std::size_t k = 0; k < devices.size(); ++k) {
                if (k + 1 < devices.size()) devices[k + 1]->prefetch_for_load();
                benchmark::DoNotOptimize(devices[k]->load(assembly));
            }
        }
        benchmark::DoNotOptimize(bank.f.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadDeviceBankOnThreads)
    ->ArgsProduct({{4, 8, 12, 16, 24, 32, 64, 100, 1000}, {1, 2}})
    ->Args({1000, 4})
    ->Args({1000, 8})
    ->Args({1000, 15})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
