// The reverse-recovery waveform and the charge it carries.
#include "model/evaluation.h"

namespace diode {
// The recovery waveform is not part of the model yet: a recovery never
// becomes active, and the call always goes on.
bool RunRecoveryWaveform(Evaluation& /*e*/) { return true; }

// Without an active recovery both recovery charges are held at 0.
void StampRecoveryCharge(Evaluation& e) {
    e.matrix.set(CopySelf, -1.0);
    e.matrix.set(CopyDerivative, 0.0);
    e.matrix.set(CopySeries, 0.0);
    e.matrix.set(ChargeCopy, 0.0);
    e.matrix.set(RecoveryChargeSelf, -1.0);
    e.state.QRREC = 0.0;
}

}  // namespace diode
