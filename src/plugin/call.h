// One UDMMain64 call as the stage handlers see it.
#pragma once

#include "plugin/host_blocks.h"
#include "plugin/instance_state.h"

namespace diode {

enum class Family { Transient, Dc, Ac };

struct Call {
    InstanceState& state;
    UdmHandle state_handle;  // names the instance to the host
    DescriptorView descriptor;
    Family family;
    char* text;              // parameter list, file path or output name
    const double* context;   // SimulationContext
    double* out;             // results for the host
};

// The host blocks a stage needs beyond the frame's two.  Every handle is
// checked before any lock; the VectorBlock is locked before the MatrixBlock.
// Destruction unlocks them in the reverse order.
class StageBlocks {
public:
    enum Need { kVector = 1, kMatrix = 2, kBoth = 3 };

    // Returns the status for the call: 0, or the missing-handle or
    // failed-lock code (then nothing is held).
    int acquire(const DescriptorView& descriptor, int need) {
        const UdmHandle v = (need & kVector) != 0 ? descriptor.vector_block() : nullptr;
        const UdmHandle m = (need & kMatrix) != 0 ? descriptor.matrix_block() : nullptr;
        if (((need & kVector) != 0 && v == nullptr) || ((need & kMatrix) != 0 && m == nullptr)) {
            return UDM_STATUS_MISSING_HANDLE;
        }
        if (v != nullptr && !vector.lock(v)) return UDM_STATUS_LOCK_FAILED;
        if (m != nullptr && !matrix.lock(m)) {
            vector.unlock();
            return UDM_STATUS_LOCK_FAILED;
        }
        return UDM_STATUS_OK;
    }

    LockedBlock vector;
    LockedBlock matrix;
};

// The stage handlers the dispatch table reaches.
int HandleInit(Call& call);
int HandleSetup(Call& call);
int HandleEvaluate(Call& call);
int HandleLookupOutput(Call& call);
int HandleReadOutput(Call& call);
int HandleRelease(Call& call);
int HandleWriteOperatingPoint(Call& call);

}  // namespace diode
