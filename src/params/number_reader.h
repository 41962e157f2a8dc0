// atof for the operating-point file, by the "C" conventions whatever the
// process locale.
#pragma once

namespace diode {

// The number at the start of `text` (after white space); 0 when there is none.
double ReadLeadingNumber(const char* text);

}  // namespace diode
