// Setup: imported values first, then the operating point of a preceding DC
// analysis (Transient and Ac), then the family's sparsity pattern.
#include "model/pattern.h"
#include "params/intake.h"
#include "results/operating_point.h"

namespace diode {

int HandleSetup(Call& call) {
    StageBlocks blocks;
    if (const int status = blocks.acquire(call.descriptor, StageBlocks::kMatrix); status != UDM_STATUS_OK) {
        return status;
    }
    ImportParameters(call.state, call.state_handle);
    if (call.family != Family::Dc) ReadOperatingPoint(call.state, call.text);
    MatrixView matrix(blocks.matrix.data(), call.descriptor);
    WritePattern(call.family, matrix);
    return UDM_STATUS_OK;
}

}  // namespace diode
