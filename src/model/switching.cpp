// Switching detection and loss energies, run once per new time point (the
// gated block of the driver): turn-on and turn-off are recognised from the
// junction voltages of the last four time points, and the energies are
// integrated over the accepted points.
#include "model/evaluation.h"

namespace diode {
namespace {

enum class Edge { None, TurnOn, TurnOff };

// The two oldest against the two newest junction voltages.  A condition
// counts consecutive gated calls; an event is the first call of a run, and
// each event sets the opposite counter to 1, so that an event needs a quiet
// call since the opposite one.
Edge detect_edge(InstanceState& state, double ut) {
    const double older = state.vj_hist[2] + state.vj_hist[3];
    const double newer = state.junction_voltage + state.vj_hist[0];
    if (older < ut / 100.0 && newer > ut) {
        return ++state.on_count == 1 ? Edge::TurnOn : Edge::None;
    }
    if (older > -ut / 100.0 && newer < -ut) {
        return ++state.off_count == 1 ? Edge::TurnOff : Edge::None;
    }
    state.on_count = 0;
    state.off_count = 0;
    return Edge::None;
}

// A turn-on closes the switching period that began at the last one.
void close_period(InstanceState& state, double t) {
    const double period = t - state.last_turn_on;
    state.PSWITCH = period > state.DELTA_T && period > 0.0 ? state.ESWITCH / period : 0.0;
    state.last_turn_on = t;
    state.ESWITCH = 0.0;
    state.off_count = 1;
}

void integrate_losses(InstanceState& state, double t) {
    const double completed = state.step_hist[0];
    state.fall_rate = completed > 0.0 ? (state.i_hist[0] - state.I) / completed : 0.0;
    state.ESWITCH += state.PEL * state.DELTA_T;
    state.ETOT += (state.PEL + state.pel_prev) * completed * 0.5;
    state.PTOT = t > state.DELTA_T && t > 0.0 ? state.ETOT / t : 0.0;
}

}  // namespace

void DetectSwitching(Evaluation& e) {
    InstanceState& state = e.state;
    const double t = state.last_time;
    switch (detect_edge(state, e.thermal_voltage)) {
        case Edge::TurnOn:
            close_period(state, t);
            break;
        case Edge::TurnOff:
            state.on_count = 1;
            break;
        case Edge::None:
            break;
    }
    integrate_losses(state, t);
}

}  // namespace diode
