#include "params/schema.h"

#include <cstdint>
#include <cstring>

namespace diode {
namespace {

// Copies a text with its NUL into a field; the field's last byte always stays
// NUL, so a text that were too long is cut rather than left unterminated.
template <std::size_t N>
void copy_text(char (&field)[N], const char* text) {
    std::strncpy(field, text, N - 1);
}

}  // namespace

bool FillNodeInfo(int item, NodeInfoRecord& record) {
    std::memset(&record, 0, sizeof record);
    // A negative number, taken as unsigned, lies past the last item too.
    if (static_cast<std::uint32_t>(item) >= static_cast<std::uint32_t>(UDM_NODE_COUNT)) return false;

    if (item < kFirstParameterItem) {
        copy_text(record.name, kOutputs[static_cast<std::size_t>(item)].name);
        record.kind = NODE_KIND_OUTPUT;
    } else if (item < kFirstPinItem) {
        const ParameterInfo& p = kParameters[static_cast<std::size_t>(item - kFirstParameterItem)];
        copy_text(record.name, p.name);
        record.kind = NODE_KIND_PARAMETER;
        copy_text(record.description, p.description);
        copy_text(record.default_text, p.default_text);
    } else {
        const PinInfo& pin = kPins[static_cast<std::size_t>(item - kFirstPinItem)];
        copy_text(record.name, pin.name);
        record.kind = NODE_KIND_PIN;
        copy_text(record.description, pin.description);
    }
    return true;
}

}  // namespace diode
