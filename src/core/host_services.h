// The two callbacks the host offers, stored process-wide by UDMInit, and the
// service requests the plug-in makes through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "diode_udm.h"

namespace diode {

void StoreCallbacks(MessageCallback message, ServiceCallback service);

// Longest message text the host receives, its NUL included.
inline constexpr std::size_t kMessageCapacity = 512;

// Sends a message, cut to kMessageCapacity - 1 characters; nothing happens
// when the host gave no message callback.
void SendHostMessage(int severity, const char* text);

// The host's name of the instance whose state block `state` is; empty when
// the host writes nothing.  Read as NUL-terminated whatever the host wrote.
std::string InstanceName(UdmHandle state);

// Resolves a value name to its two identifiers; false when the host refuses.
bool ResolveValue(const char* name, std::int32_t ids[2]);

// The present value behind two identifiers.  A host that writes no value
// leaves `current` as the result.
double FetchValue(const std::int32_t ids[2], double current);

// Converts a host double to a 32-bit integer by truncation toward zero;
// NaN gives 0 and values beyond the range give its nearest end.
std::int32_t TruncateToInt32(double value);

}  // namespace diode
