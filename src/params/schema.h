// The schema the host reads through ListNodeInfo: the 25 outputs (items 0 to
// 24), the 34 parameters (items 25 to 58) and the two pins (59 and 60).
#pragma once

#include <array>

#include "diode_udm.h"
#include "core/parameters.h"
#include "results/output_table.h"

namespace diode {

struct PinInfo {
    const char* name;
    const char* description;
};

inline constexpr std::array<PinInfo, 2> kPins{{
    {"ANODE", "anode pin = p-region = hole conduction"},
    {"CATHODE", "catode pin = n-region = electron conduction"},
}};

inline constexpr int kFirstParameterItem = static_cast<int>(kSchemaOutputCount);
inline constexpr int kFirstPinItem = kFirstParameterItem + kParameterCount;
static_assert(kFirstPinItem + static_cast<int>(kPins.size()) == UDM_NODE_COUNT, "61 schema items");

// Fills `record` with item `item`; false (and the record all zero) when the
// number is not an item.
bool FillNodeInfo(int item, NodeInfoRecord& record);

}  // namespace diode
