// Output lookup by name and readout by index.
#include <cstring>

#include "plugin/call.h"
#include "plugin/host_services.h"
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

int HandleLookupOutput(Call& call) {
    int index = 0;
    if (call.text != nullptr) {
        for (const OutputInfo& output : kOutputs) {
            if (std::strcmp(call.text, output.name) == 0) index = output.index;
        }
    }
    call.out[0] = static_cast<double>(index);
    return UDM_STATUS_OK;
}

int HandleReadOutput(Call& call) {
    // The VectorBlock is only locked and released: the readout needs no
    // solution, but the host expects the block to be lockable.
    StageBlocks blocks;
    if (const int status = blocks.acquire(call.descriptor, StageBlocks::kVector); status != UDM_STATUS_OK) {
        return status;
    }
    call.out[0] = 0.0;
    const std::int32_t index = TruncateToInt32(call.context[UDM_CTX_OUTPUT_INDEX]);
    if (index < 1 || index > static_cast<std::int32_t>(kOutputs.size())) return UDM_STATUS_BAD_OUTPUT_INDEX;
    call.out[0] = field_value(call.state, kOutputs[static_cast<std::size_t>(index - 1)]);
    return UDM_STATUS_OK;
}

}  // namespace diode
