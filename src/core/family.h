// The three analysis families a host runs the device in.
#pragma once

namespace diode {

enum class Family { Transient, Dc, Ac };

}  // namespace diode
