// Temperature scaling of the saturation current and the thermal voltage, and
// the crossover between the junction law and its small-current line.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

// Below the crossover current the junction law is replaced by a line of this
// resistance through the origin.
constexpr double kSmallCurrentLine = 1e9;
constexpr int kCrossoverSteps = 20;
constexpr double kCrossoverTolerance = 1e-12;

// The positive current at which the line meets the logarithmic law: the root
// of 1e9 x - Ut ln(x / Is + 1), found by Newton from 10 A.
double crossover_current(double ut, double is) {
    double x = 10.0;
    double next = x;
    for (int step = 0; step < kCrossoverSteps; ++step) {
        const double f = kSmallCurrentLine * x - ut * std::log(x / is + 1.0);
        const double slope = kSmallCurrentLine - ut / (x + is);
        next = x - f / slope;
        if (std::fabs(next - x) <= std::fabs(next) * kCrossoverTolerance) break;
        x = next;
    }
    return next;
}

}  // namespace

void ScaleTemperature(Evaluation& e) {
    // The junction temperature of the previous call: the electro-thermal
    // coupling lags one call.
    const double t = e.s.TEMP_JNCT + kKelvinOffset;
    const double t0 = e.p(Param::TEMP0) + kKelvinOffset;
    e.thermal_voltage = e.p(Param::M) * t * kBoltzmannOverCharge;
    const double ratio = t / t0;
    e.saturation_current = e.p(Param::ISAT0) * ratio * ratio * ratio *
                           std::exp(e.p(Param::VGAP) / (e.thermal_voltage + 1e-6) * (t - t0) / t0);
    e.crossover_current = crossover_current(e.thermal_voltage, e.saturation_current);
}

}  // namespace diode
