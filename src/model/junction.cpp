// The ideal junction (current-controlled: the law gives the voltage that
// belongs to JunctionCurrent), its leakage, and the series resistance.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

// From this magnitude on the leakage's tanh is formed from one exp.
constexpr double kExpFormFrom = 0.5;

// tanh(v).  From |v| = 0.5 on, as (1 - t) / (1 + t) with t = exp(-2 |v|):
// t <= 1/e keeps 1 - t clear of cancellation, so the quotient holds tanh to
// a few units of the last place, at the cost of one exp where the library's
// tanh takes an expm1 (a slower call) and more.  Nearer 0, and for a NaN,
// the library's tanh.
double leakage_tanh(double v) {
    const double magnitude = std::fabs(v);
    if (!(magnitude >= kExpFormFrom)) return std::tanh(v);
    const double t = std::exp(-2.0 * magnitude);
    return std::copysign((1.0 - t) / (1.0 + t), v);
}

}  // namespace

void ReadDeviceVoltage(Evaluation& e) { e.state.V = (e.solution(InnerNode) - e.solution(CathodePin)) * e.state.polarity; }

void StampJunction(Evaluation& e) {
    InstanceState& state = e.state;
    const double type_d = e.parameter(Param::TYPE_D);
    const double ij = e.solution(JunctionCurrent);
    const double is = e.saturation_current;
    state.junction_voltage = (e.solution(JunctionNode) - e.solution(CathodePin)) * type_d;
    state.junction_current = ij;

    const double ut = e.thermal_voltage;
    double law_voltage = 0.0;
    double slope = 0.0;
    bool on_law = false;
    if (ij <= 0.0) {
        state.junction_current = 0.0;  // blocking: the linear line of entry 5 carries the law
    } else {
        const double inputs[3] = {ij, is, ut};
        const double* law = Recall(state.junction_law_memo, inputs, [&](double* out) {
            out[0] = ut * std::log(ij / is + 1.0);
            out[1] = ut / (is + ij);
        });
        on_law = OnJunctionLaw(state, ij, law[0]);
        law_voltage = on_law ? law[0] : kSmallCurrentLine * ij;
        slope = on_law ? law[1] : kSmallCurrentLine;
    }
    // The small-signal conductance of the law at this solution: the AC stamp
    // linearises around the one of the DC operating point, so only Dc forms it.
    if (e.family == Family::Dc) state.op_conductance = on_law ? (is + ij) / ut : 1.0 / kSmallCurrentLine;

    SetIncidence(e.matrix, JunctionIntoNode, type_d);
    const bool conducting = law_voltage > 0.0;
    e.matrix.set(JunctionSlope, conducting ? -slope : 0.0);
    e.matrix.set(BlockingLine, conducting ? 0.0 : -kSmallCurrentLine);
    e.vector.add_rhs(JunctionCurrent, law_voltage - state.junction_voltage);

    // The leakage flows in the junction's own orientation (from JunctionNode
    // to CATHODE for a positive junction voltage and TYPE_D = 1), so that a
    // mirrored device is the exact mirror; it has no matrix entries.
    const double vj[1] = {state.junction_voltage};
    const double tanh = Recall(state.leakage_memo, vj, [&](double* out) { out[0] = leakage_tanh(vj[0]); })[0];
    const double leakage = state.polarity * is * tanh;
    e.vector.add_rhs(JunctionNode, -leakage);
    e.vector.add_rhs(CathodePin, leakage);

    state.I = e.solution(TerminalCurrent) * state.polarity;
}

void StampSeriesResistance(Evaluation& e) {
    const double rb = e.parameter(Param::RB);
    e.matrix.set(SeriesResistance, rb > kAbsent ? -rb : 0.0);
}

}  // namespace diode
