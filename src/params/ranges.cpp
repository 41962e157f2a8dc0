#include "params/ranges.h"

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

}  // namespace

void CheckParameterRanges(InstanceState& state) {
    for (const ParameterRange& r : kRanges) {
        if (r.after_first_time && !(state.last_time > 0.0)) continue;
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

}  // namespace diode
