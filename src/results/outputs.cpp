/*
 * Serves the host's two output requests from the one table kOutputs: a name is turned into an
 * index, and an index picks the offset and type by which a number is read from the instance state,
 * which is never changed here.
 */
#include "results/outputs.h"

#include <cstring>

#include "core/host_blocks.h"
#include "core/host_services.h"
#include "results/output_table.h"

namespace diode {
namespace {

double field_value(const InstanceState& state, const OutputInfo& output) {
    const auto* at = reinterpret_cast<const unsigned char*>(&state) + output.offset;
    switch (output.type) {
        case FieldType::Double:
            return load<double>(at);
        case FieldType::NegatedDouble:
            return -load<double>(at);
        case FieldType::Int16:
            return static_cast<double>(load<std::int16_t>(at));
        case FieldType::Int32:
            return static_cast<double>(load<std::int32_t>(at));
    }
    return 0.0;
}

}  // namespace

int LookupOutput(const char* name) {
    int index = 0;
    if (name != nullptr) {
        for (const OutputInfo& output : kOutputs) {
            // The search goes on after a match, so of two equal names the later row would win.
            if (std::strcmp(name, output.name) == 0) index = output.index;
        }
    }
    return index;
}

int ReadOutput(const InstanceState& state, double index, double* value) {
    *value = 0.0;
    const std::int32_t k = TruncateToInt32(index);
    // Index 0, the answer for an unknown name, is refused here too.
    if (k < 1 || k > static_cast<std::int32_t>(kOutputs.size())) return UDM_STATUS_BAD_OUTPUT_INDEX;
    *value = field_value(state, kOutputs[static_cast<std::size_t>(k - 1)]);
    return UDM_STATUS_OK;
}

}  // namespace diode
