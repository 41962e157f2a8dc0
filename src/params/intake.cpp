/*
 * Parameter slots get their values either as numbers parsed from the host's list or through names
 * that are looked up later. A slot counts as imported while it is marked non-numeric and holds a
 * copied name. ImportParameters turns each name into a pair of ids, and RefreshImportedParameters
 * reuses those ids without a lookup, so it has to run after it. The instance owns the names until
 * ReleaseParameterNames frees them, after which no slot counts as imported.
 */
#include "params/intake.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/number_parser.h"
#include "core/parameters.h"
#include "core/host_services.h"

namespace diode {
namespace {

constexpr int kSeverityCorruptList = 2;
constexpr int kSeverityMessage = 3;

// The two Init messages carry the instance name in front.
void send_init_message(UdmHandle state_handle, int severity, const char* text) {
    const std::string message = InstanceName(state_handle) + ":  " + text;
    SendHostMessage(severity, message.c_str());
}

// The copy comes from malloc, so it must be released with std::free; null means the allocation
// failed.
char* copy_of(const char* item) {
    const std::size_t length = std::strlen(item);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, item, length + 1);
    return copy;
}

void take_item(InstanceState& state, UdmHandle state_handle, int k, const char* item) {
    ParameterSlot& slot = state.slots[k];
    double value = 0.0;
    if (ParseParameterNumber(item, &value)) {
        slot.numeric = 1;
        slot.value = value;
        return;
    }
    // Not a number: the name of a value to import; the preset stays until Setup.
    slot.numeric = 0;
    // The shifted one is 64 bits wide because k can exceed 31. The bit is set even if the copy
    // below fails.
    state.import_candidates |= std::uint64_t{1} << k;
    state.param_text[k] = copy_of(item);
    if (state.param_text[k] == nullptr) {
        send_init_message(state_handle, kSeverityMessage, "Cannot allocate memory !\n Please check the UDC !");
    }
}

bool imported(const InstanceState& state, int k) {
    return state.slots[k].numeric == 0 && state.param_text[k] != nullptr;
}

}  // namespace

// An empty item keeps its slot's preset but still advances the position: "1,,x" fills slots 0 and
// 2 and returns 3. Items past the last slot are counted, not stored.
int TakeParameterList(InstanceState& state, UdmHandle state_handle, char* list) {
    if (list == nullptr) return 0;
    int count = 0;
    for (char* item = list;; ++count) {
        char* comma = std::strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        if (*item != '\0' && count < kParameterCount) take_item(state, state_handle, count, item);
        if (comma == nullptr) return count + 1;
        item = comma + 1;
    }
}

void ReportCorruptList(UdmHandle state_handle) {
    send_init_message(state_handle, kSeverityCorruptList, "Parameterliste des UDC corrupt!");
}

void ImportParameters(InstanceState& state, UdmHandle state_handle) {
    for (int k = 0; k < kParameterCount; ++k) {
        if (!imported(state, k)) continue;
        ParameterSlot& slot = state.slots[k];
        std::int32_t ids[2];
        if (ResolveValue(state.param_text[k], ids)) {
            slot.import_ids[0] = ids[0];
            slot.import_ids[1] = ids[1];
        } else {
            const std::string message = std::string("Cannot import value <") + state.param_text[k] +
                                        "> of model <" + InstanceName(state_handle) + "> !";
            SendHostMessage(kSeverityMessage, message.c_str());
        }
        // This also runs after a failed lookup, with the ids the slot already had.
        slot.value = FetchValue(slot.import_ids, slot.value);
    }
}

void RefreshImportedParameters(InstanceState& state) {
    // Only the slots Init took as names can be imported; in parameter order.
    for (std::uint64_t rest = state.import_candidates; rest != 0; rest &= rest - 1) {
        const int k = std::countr_zero(rest);
        if (imported(state, k)) state.slots[k].value = FetchValue(state.slots[k].import_ids, state.slots[k].value);
    }
}

void ReleaseParameterNames(InstanceState& state) {
    // Taking the pointer by reference lets the reset reach the state, so a repeated call frees
    // only nulls.
    for (char*& text : state.param_text) {
        std::free(text);
        text = nullptr;
    }
}

}  // namespace diode
