#include "core/host_services.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace diode {
namespace {

MessageCallback g_message = nullptr;
ServiceCallback g_service = nullptr;

// The second argument of the instance-name request.
struct InstanceNameRequest {
    double tag;  // 4.0, the service code again
    UdmHandle state;
};

}  // namespace

void StoreCallbacks(MessageCallback message, ServiceCallback service) {
    g_message = message;
    g_service = service;
}

void SendHostMessage(int severity, const char* text) {
    if (g_message == nullptr) return;
    // A message is cut at a fixed length, so that a host with a fixed-size
    // message buffer is never overrun, however long a name in it is.
    char bounded[kMessageCapacity];
    std::strncpy(bounded, text, kMessageCapacity - 1);
    bounded[kMessageCapacity - 1] = '\0';
    g_message(severity, bounded);
}

std::string InstanceName(UdmHandle state) {
    // One byte more than the host is told, so that a host filling the whole
    // buffer still leaves a terminated text.
    char buffer[UDM_INSTANCE_NAME_SIZE + 1];
    buffer[0] = '\0';
    buffer[UDM_INSTANCE_NAME_SIZE] = '\0';
    if (g_service != nullptr) {
        InstanceNameRequest request{static_cast<double>(UDM_SERVICE_INSTANCE_NAME), state};
        g_service(UDM_SERVICE_INSTANCE_NAME, buffer, &request,
                  reinterpret_cast<void*>(static_cast<std::intptr_t>(UDM_INSTANCE_NAME_SIZE)));
    }
    return std::string(buffer, strnlen(buffer, UDM_INSTANCE_NAME_SIZE));
}

bool ResolveValue(const char* name, std::int32_t ids[2]) {
    if (g_service == nullptr) return false;
    double resolved[2] = {0.0, 0.0};
    if (g_service(UDM_SERVICE_RESOLVE, const_cast<char*>(name), nullptr, resolved) != 0) return false;
    ids[0] = TruncateToInt32(resolved[0]);
    ids[1] = TruncateToInt32(resolved[1]);
    return true;
}

double FetchValue(const std::int32_t ids[2], double current) {
    if (g_service == nullptr) return current;
    double request[2] = {static_cast<double>(ids[0]), static_cast<double>(ids[1])};
    double value = current;
    g_service(UDM_SERVICE_FETCH, nullptr, request, &value);
    return value;
}

std::int32_t TruncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lowest = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    if (value <= lowest) return std::numeric_limits<std::int32_t>::min();
    if (value >= highest) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

}  // namespace diode
