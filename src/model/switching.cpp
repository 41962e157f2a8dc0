// Switching detection and loss energies, run once per new time point.
#include "model/evaluation.h"

namespace diode {

// Turn-on detection, IRAISE and the loss energies are not part of the model
// yet: the gated block leaves their fields at their starting values.
void DetectSwitching(Evaluation& /*e*/) {}

}  // namespace diode
