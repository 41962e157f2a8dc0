// Number texts of the range messages: 7 significant digits, the point always
// kept, exponents with a sign and at least three digits ("1.e-002",
// "-273.15", "1000000").  Independent of the process locale.
#pragma once

#include <string>

namespace diode {

std::string NumberText(double value);

}  // namespace diode
