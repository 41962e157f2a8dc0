// Output lookup by name and readout by index.
#pragma once

#include "core/instance_state.h"

namespace diode {

// The index of the output named `name` (matched byte for byte); 0 when no
// output has that name or `name` is null.
int LookupOutput(const char* name);

// Writes output `index` of the state into *value and returns 0; an index
// outside the table gives 0 in *value and the bad-index status.
int ReadOutput(const InstanceState& state, double index, double* value);

}  // namespace diode
