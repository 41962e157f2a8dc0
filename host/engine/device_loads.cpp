/*
 * Evaluates a circuit's devices on a thread pool and adds their terms to f, the Jacobian and the
 * row scale so that the sums do not depend on the threads. Devices that may ask for smaller steps
 * are evaluated first, one after another; the others then run in contiguous parts, while part 0
 * also loads the remaining elements once every part has zeroed its share. A device with rows of
 * its own adds its terms on the thread that evaluated it, and the rest are added afterwards in
 * device order. Errors, step requests and messages wait in outcomes_ until that ordered pass,
 * which ends at the first device that stops the load.
 */
#include "engine/device_loads.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

namespace hostsim {
namespace {

// Per device whether no other device has one of its rows: its node
// unknowns are its own (its internal ones always are).
std::vector<char> rows_of_its_own(const std::vector<DeviceElement*>& devices) {
    // Counts listings rather than devices: one that lists an unknown twice makes its count 2 and
    // is treated as sharing the row, which only sends it to the ordered pass. Negative entries
    // have no row and are skipped.
    std::map<int, int> devices_at;
    for (const DeviceElement* d : devices) {
        for (int u : d->variables()) {
            if (u >= 0) ++devices_at[u];
        }
    }
    std::vector<char> own;
    for (const DeviceElement* d : devices) {
        const auto v = d->variables();
        own.push_back(std::all_of(v.begin(), v.end(), [&](int u) { return u < 0 || devices_at[u] == 1; }));
    }
    return own;
}

}  // namespace

// A nonzero request is taken as it is, even above the number of cores; the default never goes
// beyond two threads.
unsigned device_threads(unsigned asked, std::size_t devices, unsigned cores) {
    if (asked != 0) return asked;
    return devices >= kDevicesForDefaultThreads && cores >= 2 ? 2 : 1;
}

std::unique_ptr<DeviceLoads> DeviceLoads::for_devices(const std::vector<DeviceElement*>& devices,
                                                      const SparsePattern& pattern, std::size_t quantities,
                                                      ThreadPool* pool) {
    if (pool == nullptr || pool->threads() < 2) return nullptr;
    // Only the devices that never ask are counted, because the ones that may ask are evaluated
    // serially and gain nothing from the pool.
    const auto others = std::count_if(devices.begin(), devices.end(),
                                      [](const DeviceElement* d) { return !d->may_ask_for_smaller_steps(); });
    if (static_cast<std::size_t>(others) < kDevicesForThreads) return nullptr;
    return std::make_unique<DeviceLoads>(devices, pattern, quantities, *pool);
}

DeviceLoads::DeviceLoads(const std::vector<DeviceElement*>& devices, const SparsePattern& pattern,
                         std::size_t quantities, ThreadPool& pool)
    : devices_(devices),
      loads_where_evaluated_(rows_of_its_own(devices)),
      outcomes_(devices.size()),
      pattern_(pattern),
      pool_(pool) {
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        const bool asker = devices_[k]->may_ask_for_smaller_steps();
        (asker ? askers_ : others_).push_back(k);
        // The devices that may ask load in order with those that wait.
        if (asker) loads_where_evaluated_[k] = 0;
        // The sink keeps a reference into outcomes_, which therefore has its full size before this
        // loop and must not be resized afterwards.
        auto& messages = outcomes_[k].messages;
        outcomes_[k].sink = [&messages](int severity, const std::string& text) { messages.push_back({severity, text}); };
    }
    // Needs the loop above finished, as that clears the flag of the devices that may ask. The
    // indices come out ascending, which add_in_order() relies on to stop early.
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        if (!loads_where_evaluated_[k]) load_in_order_.push_back(k);
    }
    const std::size_t threads = pool.threads();
    parts_.resize(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        // Rounding down at both ends leaves no gap or overlap: 10 devices on 4 threads give the
        // bounds 0, 2, 5, 7, 10.
        parts_[t].begin = others_.size() * t / threads;
        parts_[t].end = others_.size() * (t + 1) / threads;
    }
    share_out_items(pattern, quantities);
}

std::vector<std::vector<DeviceLoads::Span>> DeviceLoads::runs_by_part(
    std::size_t total, const std::function<Span(const DeviceElement&)>& items_of) const {
    // A device's items follow those of the device before it, so the parts'
    // spans come one after the other; part 0 takes the gaps.
    std::vector<std::vector<Span>> runs(parts_.size());
    std::size_t gap = 0;
    const auto add = [&](std::size_t part, std::size_t begin, std::size_t end) {
        if (begin < end) runs[part].push_back({begin, end});
    };
    for (std::size_t t = 0; t < parts_.size(); ++t) {
        // Starting end at gap makes a part without items an empty span there. With a total of 10,
        // part 0's items in [2, 5) and part 1's in [5, 9), part 0 collects [0, 2), [2, 5) and [9,
        // 10), joined below to [0, 5) and [9, 10), and part 1 gets [5, 9). Items of devices that
        // may ask fall into a gap or inside the span around them, so each item has exactly one
        // part.
        std::size_t begin = SIZE_MAX, end = gap;
        for (std::size_t j = parts_[t].begin; j < parts_[t].end; ++j) {
            const Span items = items_of(*devices_[others_[j]]);
            if (items.begin == items.end) continue;
            begin = std::min(begin, items.begin);
            end = std::max(end, items.end);
        }
        begin = std::min(begin, end);
        add(0, gap, begin);
        add(t, begin, end);
        gap = end;
    }
    add(0, gap, total);
    // Part 0's runs in ascending order, neighbours joined.
    auto& own = runs[0];
    std::sort(own.begin(), own.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> joined;
    for (const Span& s : own) {
        if (!joined.empty() && joined.back().end == s.begin) {
            joined.back().end = s.end;
        } else {
            joined.push_back(s);
        }
    }
    own = std::move(joined);
    return runs;
}

void DeviceLoads::share_out_items(const SparsePattern& pattern, std::size_t quantities) {
    unknown_runs_ = runs_by_part(static_cast<std::size_t>(pattern.size()), [](const DeviceElement& d) {
        Span s{SIZE_MAX, 0};
        for (int u : d.internal_unknowns()) {
            s.begin = std::min(s.begin, static_cast<std::size_t>(u));
            s.end = std::max(s.end, static_cast<std::size_t>(u) + 1);
        }
        return s.end == 0 ? Span{} : s;
    });
    quantity_runs_ = runs_by_part(quantities, [](const DeviceElement& d) {
        // A device holds one quantity per variable, consecutive from its first.
        const auto first = static_cast<std::size_t>(d.first_dynamic());
        return Span{first, first + d.variables().size()};
    });
}

unsigned DeviceLoads::part_of(int u) const {
    const auto at = static_cast<std::size_t>(u);
    for (std::size_t t = 0; t < unknown_runs_.size(); ++t) {
        for (const Span& s : unknown_runs_[t]) {
            if (s.begin <= at && at < s.end) return static_cast<unsigned>(t);
        }
    }
    // The runs cover every unknown of the pattern, so this is reached only for an index outside
    // it.
    return 0;
}

void DeviceLoads::zero_part(unsigned t, std::vector<double>& f, std::vector<double>& jacobian,
                            std::vector<double>& row_scale) {
    const auto& starts = pattern_.column_start();
    const auto at = [](std::vector<double>& v, std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
    for (const Span& s : unknown_runs_[t]) {
        std::fill(at(f, s.begin), at(f, s.end), 0.0);
        std::fill(at(row_scale, s.begin), at(row_scale, s.end), 0.0);
        // The Jacobian is cleared by whole columns: with column starts 0, 3, 5, 9 the run [1, 3)
        // clears slots 3 to 8. As the runs do not overlap, no two threads write the same slot.
        std::fill(at(jacobian, static_cast<std::size_t>(starts[s.begin])),
                  at(jacobian, static_cast<std::size_t>(starts[s.end])), 0.0);
    }
}

PluginInstance::StepRequest DeviceLoads::load(Assembly& assembly, std::vector<double>& f, std::vector<double>& jacobian,
                                              std::vector<double>& row_scale, const std::function<void()>& load_others) {
    ServiceProvider* const provider = service_provider();
    // The devices that may ask read only the solution: they are evaluated
    // before the zero fill and the other elements as after them.
    const std::size_t end = evaluate_askers(assembly, provider);
    const std::size_t stop = evaluate_others(assembly, provider, end, f, jacobian, row_scale, load_others);
    // The exchange empties the stored error, so that the next load does not throw it again. An
    // error of the other elements comes before any device's outcome or messages.
    if (others_error_ != nullptr) std::rethrow_exception(std::exchange(others_error_, nullptr));
    const bool messages = std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.messages; }) ||
                          std::any_of(askers_.begin(), askers_.end(), [&](std::size_t k) {
                              // Devices from end on are left out: those after it were not
                              // evaluated in this load and may still hold messages of an earlier
                              // one, and end's own are passed on by add_in_order() in any case.
                              return k < end && !outcomes_[k].messages.empty();
                          });
    return add_in_order(assembly, stop, messages);
}

std::size_t DeviceLoads::evaluate_askers(const Assembly& assembly, ServiceProvider* provider) {
    for (std::size_t k : askers_) {
        evaluate(k, assembly, provider);
        if (outcomes_[k].stops()) return k;
    }
    return devices_.size();
}

std::size_t DeviceLoads::evaluate_others(Assembly& assembly, ServiceProvider* provider, std::size_t end,
                                         std::vector<double>& f, std::vector<double>& jacobian,
                                         std::vector<double>& row_scale, const std::function<void()>& load_others) {
    // Both are reset before the job starts: a value left from the last load would let a thread add
    // its terms before the zero fill is complete.
    parts_zeroed_.store(0, std::memory_order_relaxed);
    others_loaded_.store(false, std::memory_order_relaxed);
    pool_.run([&](unsigned t) {
        zero_part(t, f, jacobian, row_scale);
        if (t > 0) {
            parts_zeroed_.fetch_add(1, std::memory_order_release);
        } else {
            load_others_after_zero_fill(load_others);
        }
        evaluate_part(parts_[t], assembly, provider, end);
    });
    std::size_t stop = end;
    // Parts run on past a stop in another part, so the smallest index is taken, which is the
    // device a serial load would have stopped at. The arrays may by then hold terms of later
    // devices.
    for (const Part& part : parts_) stop = std::min(stop, part.first_stop);
    return stop;
}

void DeviceLoads::load_others_after_zero_fill(const std::function<void()>& load_others) {
    // The other elements may reach any row (gmin stepping every diagonal):
    // they wait for every part's zero fill.
    const auto others_parts = static_cast<unsigned>(parts_.size() - 1);
    // The acquire pairs with the release of each part's count, so the zeros are visible before
    // anything is added to them.
    pool_.wait_in_job([&] { return parts_zeroed_.load(std::memory_order_acquire) == others_parts; });
    try {
        load_others();
    } catch (...) {
        // An exception is held rather than let out, because the other threads wait for
        // others_loaded_ and it has to be set in every case.
        others_error_ = std::current_exception();
    }
    others_loaded_.store(true, std::memory_order_release);
}

void DeviceLoads::evaluate_part(Part& part, Assembly& assembly, ServiceProvider* provider, std::size_t end) {
    part.first_stop = devices_.size();
    part.messages = false;
    // The devices evaluated while the other elements were still loading
    // add their terms once they are: [held, j) of the part.
    std::size_t held = part.begin;
    // True also means that every zero fill is done, since the other elements waited for them. A
    // device needs both: its node rows may lie in another part's run, and the other elements may
    // add to the same rows.
    const auto others_loaded = [this] { return others_loaded_.load(std::memory_order_acquire); };
    const auto add_held = [&](std::size_t upto) {
        for (; held < upto; ++held) {
            if (loads_where_evaluated_[others_[held]]) devices_[others_[held]]->load_evaluated(assembly);
        }
    };
    std::size_t j = part.begin;
    for (; j < part.end && others_[j] < end; ++j) {
        const std::size_t k = others_[j];
        if (j + 1 < part.end) devices_[others_[j + 1]]->prefetch_for_load();
        evaluate(k, assembly, provider);
        const Outcome& outcome = outcomes_[k];
        part.messages = part.messages || !outcome.messages.empty();
        if (outcome.stops()) {
            part.first_stop = k;
            break;
        }
        // If the flag is first seen after the third device of a part, this adds all three, and
        // from then on each device right after its evaluation.
        if (others_loaded()) add_held(j + 1);
    }
    pool_.wait_in_job(others_loaded);
    // After a stop j is still the stopping device, so its terms are not added; after a full run j
    // is the end of the part.
    add_held(j);
}

void DeviceLoads::evaluate(std::size_t k, const Assembly& assembly, ServiceProvider* provider) {
    Outcome& outcome = outcomes_[k];
    outcome.error = nullptr;
    outcome.messages.clear();
    // The imported values are the calling thread's provider's, and the
    // messages wait to be passed on in load order.
    const CallbackScope scope(provider, &outcome.sink);
    try {
        outcome.request = devices_[k]->evaluate_for_load(assembly);
    } catch (...) {
        // The request keeps its earlier value when the evaluation throws, so add_in_order() looks
        // at the error first.
        outcome.error = std::current_exception();
    }
}

// Floating-point sums depend on their order, so devices that share rows are added here by
// ascending index, after the other elements. The device at stop passes on its messages and then
// its error or request, but adds no terms.
PluginInstance::StepRequest DeviceLoads::add_in_order(Assembly& assembly, std::size_t stop, bool messages) {
    // Without messages only the devices whose results wait are visited.
    if (messages) {
        for (std::size_t k = 0; k < stop; ++k) {
            pass_on_messages(k);
            if (!loads_where_evaluated_[k]) devices_[k]->load_evaluated(assembly);
        }
    } else {
        for (std::size_t j = 0; j < load_in_order_.size() && load_in_order_[j] < stop; ++j) {
            if (j + 1 < load_in_order_.size()) devices_[load_in_order_[j + 1]]->prefetch_for_load();
            devices_[load_in_order_[j]]->load_evaluated(assembly);
        }
    }
    if (stop == devices_.size()) return {};
    pass_on_messages(stop);
    const Outcome& outcome = outcomes_[stop];
    if (outcome.error != nullptr) std::rethrow_exception(outcome.error);
    return outcome.request;
}

void DeviceLoads::pass_on_messages(std::size_t k) const {
    for (const HeldMessage& m : outcomes_[k].messages) pass_on_message(m.severity, m.text);
}

}  // namespace hostsim
