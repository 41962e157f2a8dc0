// The operating-point file: written after a DC analysis, read back by the
// Setup of Transient and Ac.  Twelve lines, labels and values alternating.
#pragma once

#include "core/instance_state.h"

namespace diode {

// Reads the values from the file at `path` into the state; a file that
// cannot be opened (or no path) changes nothing.
void ReadOperatingPoint(InstanceState& state, const char* path);

// Writes the file at `path`; a file that cannot be opened (or no path) is
// not written.
void WriteOperatingPoint(const InstanceState& state, const char* path);

}  // namespace diode
