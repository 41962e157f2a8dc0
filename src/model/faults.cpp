// Break-over latches: once the device voltage, current or junction
// temperature has exceeded its limit, RFAULT replaces the device.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kShunt = 1.0 / 1e12;  // S, between InnerNode and CATHODE without a fault

void latch(std::int16_t& flag, bool condition) {
    if (flag == 0 && condition) flag = 1;
}

}  // namespace

void StampFaults(Evaluation& e) {
    InstanceState& state = e.state;
    // The tests read the history registers, which move only at new time points.
    latch(state.FAULT_V, std::fabs(state.v_hist[0]) > e.parameter(Param::VBREAK));
    latch(state.FAULT_I, std::fabs((state.i_hist[0] + state.i_hist[1]) * 0.5) > e.parameter(Param::IBREAK));
    latch(state.FAULT_TEMP, state.temp_jnct_prev > e.parameter(Param::TEMPBREAK));
    const bool faulted = state.FAULT_V || state.FAULT_I || state.FAULT_TEMP;
    const double rfault = e.parameter(Param::RFAULT);
    const double g = !faulted ? kShunt : rfault > 0.0 ? 1.0 / rfault : 0.0;
    SetConductance(e.matrix, FaultAA, g);
}

}  // namespace diode
