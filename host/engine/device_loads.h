// The devices' share of an assembly with their Evaluate calls spread over
// a pool of threads.  Every Jacobian slot and residual row still receives
// its terms in the order of loading one device after the other: a device
// whose rows no other device loads adds its terms on the thread that
// evaluated it (its rows see no other device's terms), and the results of
// the others wait in their blocks to be added in load order on the
// calling thread.  No value depends on the threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/elements/device.h"
#include "engine/plugin.h"
#include "engine/sparse.h"
#include "engine/thread_pool.h"

namespace hostsim {

// Devices fewer than this load one after the other: handing the threads
// their parts costs about what the Evaluate calls take.  bench_assembly on
// 2 cores, 2 threads against one: 4 devices 1.0-1.4 us against 0.9-1.1,
// 8 devices 1.6-1.9 us against 2.0-2.2, 16 devices 2.7-3.0 us against
// 3.7-4.7 while the second core was free; while other work used it, 16
// devices took 5.7-6.4 us against 3.2-3.4 and 100 devices about as long
// as on one thread.
inline constexpr std::size_t kDevicesForThreads = 16;

// Circuits with at least this many devices evaluate them on two threads
// when the user names no number and the machine has two cores or more.
// Whole runs on 2 of the 15 cores of a virtual machine, 2 threads against
// one, alternated, medians of 3, with Newton's work on the devices' internal
// unknowns shared out as their loads are: banks of 300 static rectifiers
// 0.92 and 0.94 of the time on two pairs of cores, 1000 of them 0.86, 1000
// charge-storage rectifiers 0.82; 100 devices lost (1.19 on both pairs).
inline constexpr std::size_t kDevicesForDefaultThreads = 300;

// The threads for a circuit's device loads: `asked` when the user named a
// number (0: none named), else two for a circuit of at least
// kDevicesForDefaultThreads devices on a machine of two cores or more, one
// otherwise.
unsigned device_threads(unsigned asked, std::size_t devices, unsigned cores);

class DeviceLoads {
public:
    // Null where threads cannot pay: no pool of more than one thread, or
    // fewer than kDevicesForThreads devices that never ask for a smaller step.
    // `quantities`: the system's dynamic quantities, the devices' among them.
    static std::unique_ptr<DeviceLoads> for_devices(const std::vector<DeviceElement*>& devices,
                                                    const SparsePattern& pattern, std::size_t quantities,
                                                    ThreadPool* pool);
    DeviceLoads(const std::vector<DeviceElement*>& devices, const SparsePattern& pattern, std::size_t quantities,
                ThreadPool& pool);

    // What a part owns: its devices' internal unknowns, or their dynamic
    // quantities; the calling thread, part 0, all that no other part owns.
    enum class Items { Unknowns, Quantities };
    // Runs each(part, begin, end) on the pool over every item once, each
    // thread over the items it owns, in ascending runs [begin, end).  The
    // columns of a run of unknowns are the slots [column_start[begin],
    // column_start[end]).  Work on a device's internal unknowns and charges
    // is done where its values sit in the cache: a line another core wrote,
    // or holds, costs a transfer between the cores.
    template <typename Each>
    void for_each_run(Items items, const Each& each) {
        const auto& runs = items == Items::Unknowns ? unknown_runs_ : quantity_runs_;
        pool_.run([&](unsigned t) {
            for (const Span& s : runs[t]) each(t, s.begin, s.end);
        });
    }
    unsigned parts() const { return static_cast<unsigned>(unknown_runs_.size()); }
    // The part whose runs hold unknown u.
    unsigned part_of(int u) const;
    ThreadPool& pool() const { return pool_; }

    // The assembly from zero: sets the residual, the Jacobian and the row
    // scales to zero (each thread the rows and columns of the unknowns it
    // owns: the thread that adds to them then finds them in its own cache),
    // has `load_others` load every element but the devices on this thread,
    // and loads each device, as loading them one after the other in order
    // after the others does.  The other threads evaluate their devices
    // meanwhile and add their terms once the others are loaded.  Returns
    // the step request of the first device in that order that asks; the
    // first error in that order, or of load_others, is rethrown.  As there,
    // a device after the first that asks is not evaluated: the devices that
    // may ask are evaluated first, on this thread and in order.
    // load_others must not ask for a step (no element but a device does).
    PluginInstance::StepRequest load(Assembly& assembly, std::vector<double>& f, std::vector<double>& jacobian,
                                     std::vector<double>& row_scale, const std::function<void()>& load_others);

private:
    struct HeldMessage {
        int severity = 0;
        std::string text;
    };
    // What one device's Evaluate left besides its results.
    struct Outcome {
        PluginInstance::StepRequest request;
        std::exception_ptr error;
        std::vector<HeldMessage> messages;
        MessageSink sink;  // holds its messages back
        bool stops() const { return request.asked || error != nullptr; }
    };
    struct Span {
        std::size_t begin = 0, end = 0;
    };
    // One thread's part: the devices that never ask, [begin, end) of
    // others_, and what the calling thread must look at after the part is
    // done.  Its own cache line: the thread writes it while others work.
    struct alignas(64) Part {
        std::size_t begin = 0, end = 0;
        std::size_t first_stop = 0;  // the first device that asked or failed; none: devices_.size()
        bool messages = false;       // a device of the part left messages
    };

    // The devices that may ask, in order, up to the first that asks or
    // fails; returns how many devices are loaded: those before it and it.
    std::size_t evaluate_askers(const Assembly& assembly, ServiceProvider* provider);
    // Every other device before `end`, on the pool, with the zero fill and
    // load_others as load() says; returns the first device that asked or
    // failed, `end` when none did.
    std::size_t evaluate_others(Assembly& assembly, ServiceProvider* provider, std::size_t end, std::vector<double>& f,
                                std::vector<double>& jacobian, std::vector<double>& row_scale,
                                const std::function<void()>& load_others);
    // Part 0's share of that job before its devices: load_others once the
    // other parts have zeroed theirs, its error kept for the caller.
    void load_others_after_zero_fill(const std::function<void()>& load_others);
    void evaluate_part(Part& part, Assembly& assembly, ServiceProvider* provider, std::size_t end);
    // Zeroes part t's rows and columns of f, the Jacobian and the row scales.
    void zero_part(unsigned t, std::vector<double>& f, std::vector<double>& jacobian, std::vector<double>& row_scale);
    void evaluate(std::size_t k, const Assembly& assembly, ServiceProvider* provider);
    // Passes on the messages and adds the results that wait, in order, of
    // the devices before `stop`, then the outcome of the device at `stop`.
    PluginInstance::StepRequest add_in_order(Assembly& assembly, std::size_t stop, bool messages);
    void pass_on_messages(std::size_t k) const;
    // Per part, ascending runs over [0, total): the span of the items of its
    // devices, and on part 0 every item outside the other parts' spans too.
    std::vector<std::vector<Span>> runs_by_part(std::size_t total,
                                                const std::function<Span(const DeviceElement&)>& items_of) const;
    // Which unknowns and dynamic quantities each part owns.
    void share_out_items(const SparsePattern& pattern, std::size_t quantities);

    std::vector<DeviceElement*> devices_;
    std::vector<std::size_t> askers_, others_;  // indices into devices_, ascending
    std::vector<Part> parts_;                   // per thread of the pool
    std::vector<char> loads_where_evaluated_;   // per device
    std::vector<std::size_t> load_in_order_;    // the devices that do not, ascending
    std::vector<Outcome> outcomes_;             // per device
    std::vector<std::vector<Span>> unknown_runs_, quantity_runs_;  // per part, ascending
    // Within one load: the other parts that have zeroed theirs, and whether
    // the other elements are loaded (their terms come before the devices').
    alignas(64) std::atomic<unsigned> parts_zeroed_{0};
    alignas(64) std::atomic<bool> others_loaded_{false};
    std::exception_ptr others_error_;
    const SparsePattern& pattern_;
    ThreadPool& pool_;
};

// for_each_run() of `loads`, or without loads each(0, 0, count) here.
template <typename Each>
void for_each_run(DeviceLoads* loads, DeviceLoads::Items items, std::size_t count, const Each& each) {
    if (loads == nullptr) {
        each(0u, std::size_t{0}, count);
        return;
    }
    loads->for_each_run(items, each);
}

}  // namespace hostsim
