// Temperature scaling of the saturation current and the thermal voltage, and
// the crossover between the junction law and its small-current line.
#include <algorithm>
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

// Bounds of the temperature the scaling uses [C], and the change from one
// call to the next that passes unlimited [K].
constexpr double kLowestScalingTemperature = -270.0;
constexpr double kHighestScalingTemperature = 5000.0;
constexpr double kFreeTemperatureChange = 100.0;

// The junction temperature for the scaling.  A host may hand the plug-in any
// iterate, and through the one-call lag an absurd one would heat the junction
// to an absurd temperature at the next call, from which Newton never comes
// back.  Beyond 100 K a change grows only logarithmically (as junction
// voltages are limited in circuit simulators), and the result stays within
// the bounds; at a converged point the change is 0 and the limit inactive.
double limited_temperature(double previous, double wanted) {
    if (std::isnan(wanted)) return previous;
    const double change = wanted - previous;
    double t = wanted;
    if (std::fabs(change) > kFreeTemperatureChange) {
        const double limited = kFreeTemperatureChange * (1.0 + std::log(std::fabs(change) / kFreeTemperatureChange));
        t = previous + std::copysign(limited, change);
    }
    return std::clamp(t, kLowestScalingTemperature, kHighestScalingTemperature);
}

}  // namespace

void ScaleTemperature(Evaluation& e) {
    // The junction temperature of the previous call: the electro-thermal
    // coupling lags one call.
    InstanceState& state = e.state;
    state.scaling_temperature = limited_temperature(state.scaling_temperature, state.TEMP_JNCT);
    const double t = state.scaling_temperature + kKelvinOffset;
    const double t0 = e.parameter(Param::TEMP0) + kKelvinOffset;
    e.thermal_voltage = e.parameter(Param::M) * t * kBoltzmannOverCharge;
    const double ratio = t / t0;
    e.saturation_current = e.parameter(Param::ISAT0) * ratio * ratio * ratio *
                           std::exp(e.parameter(Param::VGAP) / (e.thermal_voltage + 1e-6) * (t - t0) / t0);
    e.crossover_current = crossover_current(e.thermal_voltage, e.saturation_current);
}

}  // namespace diode
