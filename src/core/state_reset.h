// The starting state Init gives the state block.
#pragma once

#include "core/instance_state.h"

namespace diode {

// Every field zero except the presets, with the DD diagnostics and the import
// identifiers left alone.  Copies of parameter names from an earlier run are
// not freed: the host calls Release for that, and a block the host did not
// zero-fill may hold pointers that were never ours.
void ResetInstanceState(InstanceState& state);

}  // namespace diode
