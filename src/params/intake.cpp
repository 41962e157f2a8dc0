#include "params/intake.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "model/pattern.h"
#include "params/number_parser.h"
#include "params/parameters.h"
#include "plugin/host_services.h"

namespace diode {
namespace {

constexpr int kSeverityCorruptList = 2;
constexpr int kSeverityMessage = 3;

// The two Init messages carry the instance name in front.
void send_init_message(const Call& call, int severity, const char* text) {
    const std::string message = InstanceName(call.state_handle) + ":  " + text;
    SendHostMessage(severity, message.c_str());
}

char* copy_of(const char* item) {
    const std::size_t length = std::strlen(item);
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, item, length + 1);
    return copy;
}

void take_item(Call& call, int k, const char* item) {
    ParameterSlot& slot = call.state.slots[k];
    double value = 0.0;
    if (ParseParameterNumber(item, &value)) {
        slot.numeric = 1;
        slot.value = value;
        return;
    }
    // Not a number: the name of a value to import; the preset stays until Setup.
    slot.numeric = 0;
    call.state.param_text[k] = copy_of(item);
    if (call.state.param_text[k] == nullptr) {
        send_init_message(call, kSeverityMessage, "Cannot allocate memory !\n Please check the UDC !");
    }
}

// Splits the list in place at its commas and takes the first 34 items;
// returns the number of items, empty ones included.
int take_parameter_list(Call& call, char* list) {
    int count = 0;
    for (char* item = list;; ++count) {
        char* comma = std::strchr(item, ',');
        if (comma != nullptr) *comma = '\0';
        if (*item != '\0' && count < kParameterCount) take_item(call, count, item);
        if (comma == nullptr) return count + 1;
        item = comma + 1;
    }
}

bool imported(const InstanceState& state, int k) {
    return state.slots[k].numeric == 0 && state.param_text[k] != nullptr;
}

// Brings the state block to its starting state: every field zero except the
// presets, with the DD diagnostics and the import identifiers left alone.
void ResetInstanceState(InstanceState& state) {
    const double dd[5] = {state.DD0, state.DD1, state.DD2, state.DD3, state.DD4};
    std::int32_t ids[kParameterCount][2];
    for (int k = 0; k < kParameterCount; ++k) std::memcpy(ids[k], state.slots[k].import_ids, sizeof ids[k]);

    // Copies of names from an earlier run are not freed here: the host calls
    // Release for that, and a block the host did not zero-fill may hold
    // pointers that were never ours.
    std::memset(static_cast<void*>(&state), 0, sizeof state);

    state.DD0 = dd[0];
    state.DD1 = dd[1];
    state.DD2 = dd[2];
    state.DD3 = dd[3];
    state.DD4 = dd[4];
    const double ambient_preset = parameter_info(Param::TEMPAMB).preset;
    state.TEMP_JNCT = state.TEMP_INTR = state.TEMP_C = ambient_preset;
    for (int k = 0; k < kParameterCount; ++k) {
        std::memcpy(state.slots[k].import_ids, ids[k], sizeof ids[k]);
        state.slots[k].numeric = 1;
        state.slots[k].value = kParameters[static_cast<std::size_t>(k)].preset;
    }
}

}  // namespace

int HandleInit(Call& call) {
    ResetInstanceState(call.state);
    const int items = call.text != nullptr ? take_parameter_list(call, call.text) : 0;
    const EquationCounts counts = EquationCountsOf(call.family);
    call.descriptor.set_counts(counts.internal_variables, counts.entries);
    if (items > kParameterCount) send_init_message(call, kSeverityCorruptList, "Parameterliste des UDC corrupt!");
    return UDM_STATUS_OK;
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
        slot.value = FetchValue(slot.import_ids, slot.value);
    }
}

void RefreshImportedParameters(InstanceState& state) {
    for (int k = 0; k < kParameterCount; ++k) {
        if (imported(state, k)) state.slots[k].value = FetchValue(state.slots[k].import_ids, state.slots[k].value);
    }
}

int HandleRelease(Call& call) {
    for (char*& text : call.state.param_text) {
        std::free(text);
        text = nullptr;
    }
    return UDM_STATUS_OK;
}

}  // namespace diode
