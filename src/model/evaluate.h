// The model's evaluation at the present solution, as the Evaluate stage calls
// it once the imported values are fresh and the ranges checked.
#pragma once

#include "core/family.h"
#include "core/host_blocks.h"
#include "core/instance_state.h"

namespace diode {

// Writes the family's matrix values and right-hand side for the solution in
// `vector`; `context` is the host's SimulationContext and `result` its result
// pair, written only to ask for a smaller step.
void EvaluateModel(InstanceState& state, Family family, const double* context, double* result,
                   VectorView& vector, MatrixView& matrix);

}  // namespace diode
