// Break-over latches: once the device voltage, current or junction
// temperature has exceeded its limit, RFAULT replaces the device.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kShunt = 1.0 / 1e12;  // S, between InnerNode and CATHODE without a fault
constexpr int kFaultFirst = 28;        // 28 to 31

void latch(std::int16_t& flag, bool condition) {
    if (flag == 0 && condition) flag = 1;
}

}  // namespace

void StampFaults(Evaluation& e) {
    InstanceState& s = e.s;
    // The tests read the history registers, which move only at new time points.
    latch(s.FAULT_V, std::fabs(s.v_hist[0]) > e.p(Param::VBREAK));
    latch(s.FAULT_I, std::fabs((s.i_hist[0] + s.i_hist[1]) * 0.5) > e.p(Param::IBREAK));
    latch(s.FAULT_TEMP, s.temp_jnct_prev > e.p(Param::TEMPBREAK));
    const bool faulted = s.FAULT_V || s.FAULT_I || s.FAULT_TEMP;
    const double rfault = e.p(Param::RFAULT);
    const double g = !faulted ? kShunt : rfault > 0.0 ? 1.0 / rfault : 0.0;
    e.matrix.set(kFaultFirst, g);
    e.matrix.set(kFaultFirst + 1, -g);
    e.matrix.set(kFaultFirst + 2, -g);
    e.matrix.set(kFaultFirst + 3, g);
}

}  // namespace diode
