/*
 * Resets the block by copying the fields that must survive to the stack, zeroing everything, then
 * writing them back along with the table's presets.
 */
#include "core/state_reset.h"

#include <cstring>

#include "core/parameters.h"

namespace diode {

void ResetInstanceState(InstanceState& state) {
    const double dd[5] = {state.DD0, state.DD1, state.DD2, state.DD3, state.DD4};
    std::int32_t ids[kParameterCount][2];
    for (int k = 0; k < kParameterCount; ++k) std::memcpy(ids[k], state.slots[k].import_ids, sizeof ids[k]);

    // Clears the survivors too, so the copies above must come first and every nonzero value after.
    std::memset(static_cast<void*>(&state), 0, sizeof state);

    state.DD0 = dd[0];
    state.DD1 = dd[1];
    state.DD2 = dd[2];
    state.DD3 = dd[3];
    state.DD4 = dd[4];
    // This is the preset 20.0, not the offered "23.0".
    const double ambient_preset = parameter_info(Param::TEMPAMB).preset;
    state.TEMP_JNCT = state.TEMP_INTR = state.TEMP_C = ambient_preset;
    state.scaling_temperature = ambient_preset;
    for (int k = 0; k < kParameterCount; ++k) {
        std::memcpy(state.slots[k].import_ids, ids[k], sizeof ids[k]);
        state.slots[k].numeric = 1;
        state.slots[k].value = kParameters[static_cast<std::size_t>(k)].preset;
    }
}

}  // namespace diode
