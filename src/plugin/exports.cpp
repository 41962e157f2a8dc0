// The five exported functions and the frame of the model entry.
#include <array>
#include <cstdint>

#include "diode_udm.h"
#include "core/host_services.h"
#include "params/schema.h"
#include "plugin/call.h"

namespace diode {
namespace {

using Handler = int (*)(Call&);

// Each family takes nine consecutive call codes, counted from 1: 1 to 9, 10 to 18 and 19 to 27.
// Stages count from 1 as well, so the handler table has ten entries and route() never picks entry
// 0.
constexpr int kFamilyWidth = 9;

// Handlers by stage; stages without a handler do nothing.
constexpr std::array<Handler, kFamilyWidth + 1> kStageHandlers = [] {
    // Value-initialised, so a stage that is not assigned below keeps a null handler.
    std::array<Handler, kFamilyWidth + 1> table{};
    table[UDM_STAGE_INIT] = HandleInit;
    table[UDM_STAGE_SETUP] = HandleSetup;
    table[UDM_STAGE_EVALUATE] = HandleEvaluate;
    table[UDM_STAGE_LOOKUP_OUTPUT] = HandleLookupOutput;
    table[UDM_STAGE_READ_OUTPUT] = HandleReadOutput;
    table[UDM_STAGE_RELEASE] = HandleRelease;
    return table;
}();

struct Route {
    Handler handler;
    Family family;
    bool needs_context;  // reads the SimulationContext
    bool needs_out;      // writes results to `out`
};

// Splits a call code into family and stage. Code 12 gives family (12 - 1) / 9 = 1 and stage 12 - 9
// = 3; subtracting 1 first keeps code 9 in family 0, as its stage 9. The cast needs the Family
// enumerators numbered from 0 in the order of the code ranges.
Route route(std::int32_t code) {
    if (code == UDM_CALL_WRITE_OPERATING_POINT) return {HandleWriteOperatingPoint, Family::Dc, false, false};
    if (code < 1 || code > 3 * kFamilyWidth) return {nullptr, Family::Transient, false, false};
    const int family = (code - 1) / kFamilyWidth;
    const int stage = code - family * kFamilyWidth;
    return {kStageHandlers[stage], static_cast<Family>(family),
            stage == UDM_STAGE_EVALUATE || stage == UDM_STAGE_READ_OUTPUT,
            stage == UDM_STAGE_LOOKUP_OUTPUT || stage == UDM_STAGE_READ_OUTPUT};
}

// One record serves every ListNodeInfo call: the returned pointer stays valid, but a later call
// may overwrite what it points to.
NodeInfoRecord g_node_info;

}  // namespace
}  // namespace diode

using namespace diode;

extern "C" {

UDM_EXPORT int32_t GetPlugIn(int32_t* entry_low_bits) {
    if (entry_low_bits != nullptr) {
        // With 64-bit addresses the upper half is dropped, so the stored value alone is no
        // callable pointer.
        const auto address = reinterpret_cast<std::uintptr_t>(&UDMInit);
        *entry_low_bits = static_cast<int32_t>(static_cast<std::uint32_t>(address & 0xFFFFFFFFu));
    }
    return 2;
}

UDM_EXPORT int32_t UDMInit(MessageCallback message, ServiceCallback service, PluginInfo* info) {
    StoreCallbacks(message, service);
    if (info != nullptr) {
        info->interface_tag = UDM_INTERFACE_TAG;
        info->state_size = UDM_STATE_SIZE;
        info->reserved = 0;
    }
    return 0;
}

UDM_EXPORT int32_t GetVersionNumber(void) { return 2; }

UDM_EXPORT NodeInfoRecord* ListNodeInfo(int32_t item) {
    return FillNodeInfo(item, g_node_info) ? &g_node_info : nullptr;
}

UDM_EXPORT int32_t UDMMain64(int32_t call_code, char* text, double* context, double* out, UdmHandle state,
                             UdmHandle descriptor) {
    if (state == nullptr || descriptor == nullptr) return UDM_STATUS_MISSING_HANDLE;
    const Route r = route(call_code);
    // Tested before any lock is taken, so the handlers use context and out without a test of their
    // own. A null text is let through to them.
    if ((r.needs_context && context == nullptr) || (r.needs_out && out == nullptr)) return UDM_STATUS_MISSING_HANDLE;
    // Blocks smaller than the instance state or the descriptor fields are
    // refused like a lock that failed.
    LockedBlock state_block;
    if (!state_block.lock(state, sizeof(InstanceState))) return UDM_STATUS_LOCK_FAILED;
    LockedBlock descriptor_block;
    if (!descriptor_block.lock(descriptor, UDM_DESC_MIN_SIZE)) return UDM_STATUS_LOCK_FAILED;

    // A code without a handler succeeds, but only after both blocks have locked, so an unusable
    // handle is still reported.
    if (r.handler == nullptr) return UDM_STATUS_OK;
    Call call{*reinterpret_cast<InstanceState*>(state_block.data()),
              state,
              DescriptorView(descriptor_block.data()),
              r.family,
              text,
              context,
              out};
    // On return the descriptor is unlocked first, then the state block.
    return r.handler(call);
}

}  // extern "C"
