// Parameter intake: the list the host passes at Init, the values imported
// from other models at Setup and Evaluate, and the release of stored names.
#pragma once

#include "core/instance_state.h"

namespace diode {

// Splits `list` in place at its commas and takes the first 34 items: numbers
// into their slots, other texts as names of values to import.  Returns the
// number of items, empty ones included (0 for a null list).
int TakeParameterList(InstanceState& state, UdmHandle state_handle, char* list);

// Tells the host that the list had more items than there are parameters.
void ReportCorruptList(UdmHandle state_handle);

// Resolves every imported parameter by name and fetches its value (Setup).
void ImportParameters(InstanceState& state, UdmHandle state_handle);

// Fetches every imported parameter anew (Evaluate).
void RefreshImportedParameters(InstanceState& state);

// Frees the stored names of imported parameters (Release).
void ReleaseParameterNames(InstanceState& state);

}  // namespace diode
