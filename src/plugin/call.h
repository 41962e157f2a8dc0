// One UDMMain64 call as the frame hands it to a stage handler.  Only the
// handlers in plugin/ see it; the floors below get the state and typed views.
#pragma once

#include "core/family.h"
#include "core/host_blocks.h"
#include "core/instance_state.h"

namespace diode {

struct Call {
    InstanceState& state;
    UdmHandle state_handle;  // names the instance to the host
    DescriptorView descriptor;
    Family family;
    char* text;              // parameter list, file path or output name
    const double* context;   // SimulationContext
    double* out;             // results for the host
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
