/*
 * Runs a netlist once for each combination of its .step values, on several threads, and delivers
 * the results in order on the calling thread. Worker threads draw run numbers from a Queue, build
 * a netlist, plug-in and circuit of their own in run_point(), and leave the result or the
 * exception in Finished. The caller takes run after run from there, so a run that ends early waits
 * for those before it. Helpers form the combinations and label results with their values.
 */
#include "engine/stepping.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/circuit.h"
#include "engine/error.h"
#include "engine/numbers.h"

namespace hostsim {
namespace {

// Keeps the plug-in's messages of this thread's run, so that they are shown
// with the run's results rather than as the threads meet them.
class RunMessages {
public:
    // The sink is registered by address, so the object must stay where it is; that is why copying
    // is deleted.
    RunMessages() { set_thread_message_sink(&keep_); }
    ~RunMessages() { set_thread_message_sink(nullptr); }
    RunMessages(const RunMessages&) = delete;
    RunMessages& operator=(const RunMessages&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    const MessageSink keep_ = [this](int severity, const std::string& text) {
        text_ += describe_message(severity, text) + '\n';
    };
};

StepRun run_point(const StepJob& job, const StepPoint& point) {
    // Declared first, so it is catching messages before the plug-in is loaded and is destroyed
    // after the circuit and the plug-in. The circuit in turn goes before the plug-in and the
    // netlist it was built on.
    const RunMessages messages;
    const Netlist netlist = read_netlist_file(job.netlist_path, point);
    const std::unique_ptr<PluginLibrary> plugin = plugin_for(netlist, job.plugin_path);
    Circuit circuit(netlist, plugin.get());
    StepRun run;
    run.warnings = circuit.warnings();
    RunOptions options = job.options;
    // Without a sink the rows stay in the run's own tables; the caller's sink and progress would
    // otherwise be called from several threads at once.
    options.sink = nullptr;
    options.progress = nullptr;
    std::ostringstream listing;
    // A listing that was asked for goes to a stream of this run, so that the texts of parallel
    // runs do not mix.
    if (options.listing != nullptr) options.listing = &listing;
    run.results = run_netlist(circuit, options);
    run.listing = listing.str();
    run.messages = messages.text();
    return run;
}

// The runs as the threads finish them, taken in order by the caller.
class Finished {
public:
    explicit Finished(std::size_t count) : runs_(count), errors_(count), done_(count, false) {}

    // Called once for each run started, with either a run or an error. The flag is set under the
    // same lock as the data, so a waiter that sees it also sees the result.
    void put(std::size_t k, std::optional<StepRun> run, std::exception_ptr error) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            runs_[k] = std::move(run);
            errors_[k] = error;
            done_[k] = true;
        }
        ready_.notify_all();
    }

    // Waits for run k; rethrows its failure.
    StepRun take(std::size_t k) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return done_[k]; });
        if (errors_[k]) std::rethrow_exception(errors_[k]);
        // Moves the run out and empties its place, so each run can be taken once and its rows are
        // not held here afterwards.
        StepRun run = std::move(*runs_[k]);
        runs_[k].reset();
        return run;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<StepRun>> runs_;
    std::vector<std::exception_ptr> errors_;
    std::vector<bool> done_;
};

// Hands out the runs in order; after a failure, none past it.
class Queue {
public:
    // A first failure equal to count means that none has failed yet.
    explicit Queue(std::size_t count) : count_(count), first_failure_(count) {}
    // The next run to start, or count when there is none.
    std::size_t next() {
        const std::size_t k = next_++;
        // Numbers are given out in ascending order, so every run before a failed one has already
        // been started and will still be put; only later ones are held back.
        return k < first_failure_ ? k : count_;
    }
    void failed(std::size_t k) {
        std::size_t failure = first_failure_;
        // Lowers the mark to the smallest failed run: failures at 5, then 3, then 4 leave 3. A
        // failed exchange reloads `failure`, and the loop ends once k is no longer below it.
        while (k < failure && !first_failure_.compare_exchange_weak(failure, k)) {
        }
    }
    // No number is below 0, so next() gives out nothing more, and failed() cannot raise the mark
    // again.
    void stop() { first_failure_ = 0; }

private:
    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_failure_;
};

}  // namespace

std::unique_ptr<PluginLibrary> plugin_for(const Netlist& netlist, const std::string& path) {
    const bool devices = std::any_of(netlist.elements.begin(), netlist.elements.end(),
                                     [](const Element& e) { return e.type == 'D'; });
    return devices ? std::make_unique<PluginLibrary>(path) : nullptr;
}

// Starts from one empty point and extends every point by every value of each sweep in turn. Values
// 1, 2 and then 10, 20 give (1, 10), (1, 20), (2, 10), (2, 20); without .step lines the single
// empty point remains.
std::vector<StepPoint> step_points(const Netlist& netlist) {
    std::vector<StepPoint> points(1);
    for (const StepSweep& sweep : netlist.steps) {
        std::vector<StepPoint> longer;
        longer.reserve(points.size() * sweep.values.size());
        for (const StepPoint& point : points) {
            for (const double value : sweep.values) {
                longer.push_back(point);
                longer.back().push_back({sweep.name, value, sweep.line});
            }
        }
        points = std::move(longer);
    }
    return points;
}

std::string step_label(const StepPoint& point) {
    std::vector<std::string> values;
    const std::vector<std::string> names = step_names(point);
    for (std::size_t k = 0; k < point.size(); ++k) {
        values.push_back(fmt::format("{}={}", names[k], format_number(point[k].value)));
    }
    return fmt::format("{}", fmt::join(values, " "));
}

std::vector<std::string> step_names(const StepPoint& point) {
    std::vector<std::string> names;
    for (const StepValue& v : point) names.push_back(to_lower(v.name));
    return names;
}

// The step values are repeated at the front of every row, in the order of their column names; the
// row count is copied from the table, not counted from its rows.
ResultTable with_step_columns(const ResultTable& table, const StepPoint& point) {
    ResultTable out;
    out.analysis = table.analysis;
    out.columns = step_names(point);
    out.columns.insert(out.columns.end(), table.columns.begin(), table.columns.end());
    out.row_count = table.row_count;
    for (const std::vector<double>& row : table.rows) {
        std::vector<double>& wide = out.rows.emplace_back();
        for (const StepValue& v : point) wide.push_back(v.value);
        wide.insert(wide.end(), row.begin(), row.end());
    }
    return out;
}

void run_steps(const StepJob& job, const std::vector<StepPoint>& points,
               const std::function<void(std::size_t, StepRun&)>& deliver) {
    // The results, the queue and the work function are declared before the threads that refer to
    // them, so they outlive the joins.
    Finished finished(points.size());
    Queue queue(points.size());
    const auto work = [&] {
        for (std::size_t k = queue.next(); k < points.size(); k = queue.next()) {
            try {
                finished.put(k, run_point(job, points[k]), nullptr);
            } catch (const SimError& e) {
                // The message names the run it stopped.
                queue.failed(k);
                const SimError in_run(fmt::format("{} (at {})", e.what(), step_label(points[k])));
                finished.put(k, std::nullopt, std::make_exception_ptr(in_run));
            } catch (...) {
                // The queue learns of the failure before the caller can, so no later run is
                // started in between.
                queue.failed(k);
                finished.put(k, std::nullopt, std::current_exception());
            }
        }
    };
    std::vector<std::jthread> threads;
    // Declared after the threads, so that it stops them first when a run's
    // failure or the caller's leaves early; the threads are joined then.
    struct StopOnExit {
        Queue& queue;
        ~StopOnExit() { queue.stop(); }
    } stop_on_exit{queue};
    // At least one thread, even when the job says 0, and no more than there are runs: 8 threads
    // for 3 points become 3.
    const std::size_t count = std::clamp<std::size_t>(job.threads, 1, points.size());
    for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Rethrows a failed run here, so the loop never waits for the runs after it that were not
        // started.
        StepRun run = finished.take(k);
        deliver(k, run);
    }
}

}  // namespace hostsim
