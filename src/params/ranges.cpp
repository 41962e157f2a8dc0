#include "params/ranges.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "params/number_text.h"
#include "core/host_services.h"

namespace diode {
namespace {

constexpr bool every_parameter_once() {
    bool seen[kParameterCount] = {};
    for (const ParameterRange& r : kRanges) {
        const int k = static_cast<int>(r.param);
        if (seen[k]) return false;
        seen[k] = true;
    }
    return true;
}
static_assert(every_parameter_once(), "each parameter has exactly one range row");

constexpr int kSeverity = 3;

// True when the values and the first-time condition are those the last check
// examined: then every value out of range has been reported since Init and
// a check would send nothing and mark nothing.  Values compare bit for bit,
// so that any change, a NaN's included, runs the check again.  Init clears
// the mark and writes every value; after it only the values of the slots it
// took as names change (fetched at Setup and Evaluate), so only those are
// compared.
bool checked_before(const InstanceState& state, bool after_first_time) {
    if (state.range_checked == 0 || (state.range_checked_after_first_time != 0) != after_first_time) return false;
    std::uint64_t changed = 0;
    for (std::uint64_t rest = state.import_candidates; rest != 0; rest &= rest - 1) {
        const int k = std::countr_zero(rest);
        std::uint64_t now, then;
        std::memcpy(&now, &state.slots[k].value, sizeof now);
        std::memcpy(&then, &state.range_checked_values[k], sizeof then);
        changed |= now ^ then;
    }
    return changed == 0;
}

void remember_check(InstanceState& state, bool after_first_time) {
    for (int k = 0; k < kParameterCount; ++k) state.range_checked_values[k] = state.slots[k].value;
    state.range_checked_after_first_time = after_first_time ? 1 : 0;
    state.range_checked = 1;
}

// Out of line, so that the call that finds nothing changed (nearly every
// call) runs without the frame of the messages.
[[gnu::noinline]] void check_every_range(InstanceState& state, bool after_first_time) {
    remember_check(state, after_first_time);
    for (const ParameterRange& r : kRanges) {
        if (r.after_first_time && !after_first_time) continue;
        const int k = static_cast<int>(r.param);
        const double v = state.slots[k].value;
        // A NaN fails both comparisons and is never reported.
        if (!(v < r.lower || v > r.upper) || state.range_reported[k] != 0) continue;
        const std::string message = std::string(parameter_info(r.param).name) + " is " + NumberText(v) +
                                    " and therefor out of range " + NumberText(r.lower) + " .. " +
                                    NumberText(r.upper);
        state.range_reported[k] = 1;
        SendHostMessage(kSeverity, message.c_str());
    }
}

}  // namespace

void CheckParameterRanges(InstanceState& state) {
    const bool after_first_time = state.last_time > 0.0;
    if (!checked_before(state, after_first_time)) check_every_range(state, after_first_time);
}

}  // namespace diode
