// The model's evaluation at the present solution, as the Evaluate stage calls
// it once the imported values are fresh and the ranges checked.
#pragma once

#include "core/family.h"
#include "core/host_blocks.h"
#include "core/instance_state.h"

namespace diode {

// Writes the family's matrix values and right-hand side for the solution in
// `vector`; `context` is the host's SimulationContext.
void EvaluateModel(InstanceState& state, Family family, const double* context, VectorView& vector,
                   MatrixView& matrix);

}  // namespace diode
