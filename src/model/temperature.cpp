// Temperature scaling of the saturation current and the thermal voltage, and
// the crossover between the junction law and its small-current line.
#include <cmath>

#include "model/evaluation.h"

namespace diode {
namespace {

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
    const double t = e.state.TEMP_JNCT + kKelvinOffset;
    const double t0 = e.parameter(Param::TEMP0) + kKelvinOffset;
    e.thermal_voltage = e.parameter(Param::M) * t * kBoltzmannOverCharge;
    const double ratio = t / t0;
    e.saturation_current = e.parameter(Param::ISAT0) * ratio * ratio * ratio *
                           std::exp(e.parameter(Param::VGAP) / (e.thermal_voltage + 1e-6) * (t - t0) / t0);
    e.crossover_current = crossover_current(e.thermal_voltage, e.saturation_current);
}

}  // namespace diode
