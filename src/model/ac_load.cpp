// The small-signal model at the operating point read from the file: half of
// RB from ANODE to the inner node, the other half in series with the junction
// resistance 1/g (parallel to the diffusion capacitance) on to CATHODE, and
// the junction capacitance between the pins.
#include "model/evaluation.h"

namespace diode {

void StampSmallSignal(const InstanceState& state, MatrixView& matrix, double frequency) {
    const double omega = kTwoPi * frequency;
    const double rb = param(state, Param::RB);
    const double g = state.op_conductance;
    const double ga = rb > 0.0 ? 2.0 / rb : 0.0;
    double series = rb * 0.5;
    if (g > 0.0) series += 1.0 / g;
    const double gj = series > 0.0 ? 1.0 / series : 0.0;
    const double bs = omega * state.CJNCT;
    const double bd = omega * state.CDIFF;

    const double entries[kAcEntryCount][2] = {
        {ga, bs},      {0.0, -bs}, {-ga, 0.0},                     // AnodePin row
        {0.0, -bs},    {gj, omega * (state.CJNCT + state.CDIFF)}, {-gj, -bd},  // CathodePin row
        {-ga, 0.0},    {-gj, -bd}, {gj + ga, bd},                   // AcInnerNode row
    };
    for (int k = 0; k < kAcEntryCount; ++k) matrix.set_complex(k, entries[k][0], entries[k][1]);
}

}  // namespace diode
