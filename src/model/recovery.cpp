// The reverse-recovery waveform and the charge it carries.
#include "model/evaluation.h"

namespace diode {
namespace {
enum : int { CopySelf = 55, CopyDerivative = 56, CopySeries = 57, ChargeCopy = 58, ChargeSelf = 59 };
}

// The recovery waveform is not part of the model yet: a recovery never
// becomes active, and the call always goes on.
bool RunRecoveryWaveform(Evaluation& /*e*/) { return true; }

// Without an active recovery both recovery charges are held at 0.
void StampRecoveryCharge(Evaluation& e) {
    e.matrix.set(CopySelf, -1.0);
    e.matrix.set(CopyDerivative, 0.0);
    e.matrix.set(CopySeries, 0.0);
    e.matrix.set(ChargeCopy, 0.0);
    e.matrix.set(ChargeSelf, -1.0);
    e.s.QRREC = 0.0;
}

}  // namespace diode
