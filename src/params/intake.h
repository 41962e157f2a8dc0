// Parameter intake: the list the host passes at Init, the values imported
// from other models at Setup and Evaluate, and the release of stored names.
#pragma once

#include "plugin/call.h"

namespace diode {

// Resolves every imported parameter by name and fetches its value (Setup).
void ImportParameters(InstanceState& state, UdmHandle state_handle);

// Fetches every imported parameter anew (Evaluate).
void RefreshImportedParameters(InstanceState& state);

}  // namespace diode
