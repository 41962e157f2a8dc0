// The ideal junction (current-controlled: the law gives the voltage that
// belongs to JunctionCurrent), its leakage, and the series resistance.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr double kLineResistance = 1e9;

enum : int {
    JunctionIntoNode = 0,
    JunctionOutOfCathode = 1,
    JunctionVoltageNode = 2,
    JunctionVoltageCathode = 3,
    JunctionSlope = 4,
    BlockingLine = 5,
    SeriesResistance = 27,
};

}  // namespace

void ReadDeviceVoltage(Evaluation& e) { e.s.V = (e.x(InnerNode) - e.x(CathodePin)) * e.s.polarity; }

void StampJunction(Evaluation& e) {
    InstanceState& s = e.s;
    const double type_d = e.p(Param::TYPE_D);
    const double ij = e.x(JunctionCurrent);
    const double is = e.saturation_current;
    s.junction_voltage = (e.x(JunctionNode) - e.x(CathodePin)) * type_d;
    s.junction_current = ij;

    double law_voltage = 0.0;
    double slope = 0.0;
    if (ij <= 0.0) {
        s.junction_current = 0.0;  // blocking: the linear line of entry 5 carries the law
    } else if (ij <= e.crossover_current) {
        law_voltage = kLineResistance * ij;
        slope = kLineResistance;
    } else {
        law_voltage = e.thermal_voltage * std::log(ij / is + 1.0);
        slope = e.thermal_voltage / (is + ij);
    }

    e.matrix.set(JunctionIntoNode, type_d);
    e.matrix.set(JunctionOutOfCathode, -type_d);
    e.matrix.set(JunctionVoltageNode, type_d);
    e.matrix.set(JunctionVoltageCathode, -type_d);
    const bool conducting = law_voltage > 0.0;
    e.matrix.set(JunctionSlope, conducting ? -slope : 0.0);
    e.matrix.set(BlockingLine, conducting ? 0.0 : -kLineResistance);
    e.vector.add_rhs(JunctionCurrent, law_voltage - s.junction_voltage);

    // The leakage flows from JunctionNode to CATHODE for a positive junction
    // voltage, whatever the polarity; it has no matrix entries.
    const double leakage = is * std::tanh(s.junction_voltage);
    e.vector.add_rhs(JunctionNode, -leakage);
    e.vector.add_rhs(CathodePin, leakage);

    s.I = e.x(TerminalCurrent) * s.polarity;
}

void StampSeriesResistance(Evaluation& e) {
    const double rb = e.p(Param::RB);
    e.matrix.set(SeriesResistance, rb > kAbsent ? -rb : 0.0);
}

}  // namespace diode
