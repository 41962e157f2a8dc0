// Temperature scaling of the saturation current and the thermal voltage, and
// the crossover between the junction law and its small-current line.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/evaluation.h"

namespace diode {
namespace {

constexpr int kCrossoverSteps = 20;
constexpr double kCrossoverTolerance = 1e-12;
constexpr double kColdStart = 10.0;  // A
// A start other than the cold one is taken only where the root is well
// apart from the double root at Is = Ut / 1e9: from 10 A Newton then meets
// the tolerance within ten steps, and every start to the right of the
// law's minimum lands on the same root to within rounding.
constexpr double kWarmStartMargin = 1.5;
// How far above the crossover, relative to the line's voltage, a current's
// law voltage must lie below the line for the law to hold without the root.
constexpr double kClearlyAboveCrossover = 1e-6;

// Newton on 1e9 x - Ut ln(x / Is + 1) from x.  Below Is * 1e-16 the
// logarithm's argument rounds to 1 and the logarithm is 0: that call is
// left out (it dominates the steps when there is no positive root).
double crossover_newton(double ut, double is, double x) {
    double next = x;
    for (int step = 0; step < kCrossoverSteps; ++step) {
        const double argument = x / is + 1.0;
        const double law = argument == 1.0 ? 0.0 : std::log(argument);
        const double f = kSmallCurrentLine * x - ut * law;
        const double slope = kSmallCurrentLine - ut / (x + is);
        next = x - f / slope;
        if (std::fabs(next - x) <= std::fabs(next) * kCrossoverTolerance) break;
        x = next;
    }
    return next;
}

// Whether the law has a positive crossover well apart from the double root.
bool root_well_apart(double ut, double is) { return ut > kWarmStartMargin * kSmallCurrentLine * is; }

// The positive current at which the line meets the logarithmic law: the root
// of 1e9 x - Ut ln(x / Is + 1), found by Newton from 10 A.  `previous`, the
// root at earlier inputs, is the start when it lies right of the law's
// minimum (from there Newton reaches the root from the right, as from 10 A,
// in a few steps).  Without a positive root (Is above Ut / 1e9) the steps
// from 10 A run all the way, as they always have.
double crossover_current(double ut, double is, const double* previous) {
    const double minimum = ut / kSmallCurrentLine - is;  // where the slope is 0
    if (previous != nullptr && root_well_apart(ut, is) && *previous > minimum && *previous < kColdStart) {
        return crossover_newton(ut, is, *previous);
    }
    return crossover_newton(ut, is, kColdStart);
}

// Bounds of the temperature the scaling uses [C], and the change from one
// call to the next that passes unlimited [K].
constexpr double kLowestScalingTemperature = -270.0;
constexpr double kHighestScalingTemperature = UDM_HOTTEST_JUNCTION;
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
    // The results depend on these inputs alone: when they repeat bit for bit,
    // so do the results, and the last ones stand.
    const double inputs[5] = {state.scaling_temperature, e.parameter(Param::M), e.parameter(Param::ISAT0),
                              e.parameter(Param::VGAP), e.parameter(Param::TEMP0)};
    const bool cached = state.scaling_cached != 0;
    if (!cached || std::memcmp(inputs, state.scaling_inputs, sizeof inputs) != 0) {
        const double t = inputs[0] + kKelvinOffset;
        const double t0 = inputs[4] + kKelvinOffset;
        const double ut = inputs[1] * t * kBoltzmannOverCharge;
        const double ratio = t / t0;
        const double is = inputs[2] * ratio * ratio * ratio * std::exp(inputs[3] / (ut + 1e-6) * (t - t0) / t0);
        state.scaled_thermal_voltage = ut;
        state.scaled_saturation_current = is;
        // The crossover of these inputs is found when a junction current
        // needs it; a root of earlier inputs stays as Newton's start.
        state.crossover_held = cached ? std::min(state.crossover_held, kCrossoverOfEarlierInputs) : kNoCrossover;
        std::memcpy(state.scaling_inputs, inputs, sizeof inputs);
        state.scaling_cached = 1;
    }
    e.thermal_voltage = state.scaled_thermal_voltage;
    e.saturation_current = state.scaled_saturation_current;
}

double CrossoverCurrent(InstanceState& state) {
    if (state.crossover_held != kCrossoverOfTheseInputs) {
        const double previous = state.scaled_crossover_current;
        const bool warm = state.crossover_held == kCrossoverOfEarlierInputs;
        state.scaled_crossover_current =
            crossover_current(state.scaled_thermal_voltage, state.scaled_saturation_current, warm ? &previous : nullptr);
        state.crossover_held = kCrossoverOfTheseInputs;
    }
    return state.scaled_crossover_current;
}

// The line meets the law where f(x) = 1e9 x - Ut ln(x / Is + 1) is 0.  f is
// convex with f(0) = 0, so where a positive root x* exists f < 0 below it
// and f > 0 above it; and as f' < 1e9 everywhere, x - x* >= f(x) / 1e9.  A
// current whose f exceeds 1e-6 of 1e9 x therefore lies at least 1e-6 of
// itself above x*, far beyond the rounding of Newton's root and of the law's
// voltage (from x >= Is the logarithm's argument is at least 2), and takes
// the law as the comparison with Newton's root would.  Where Is is near
// Ut / 1e9 Newton's twenty steps may end well right of x*: there, and for
// every other current, the root decides.
bool OnJunctionLaw(InstanceState& state, double ij, double law_voltage) {
    const double ut = state.scaled_thermal_voltage;
    const double is = state.scaled_saturation_current;
    const double line_voltage = kSmallCurrentLine * ij;
    const bool clear = root_well_apart(ut, is) && ij >= is &&
                       line_voltage - law_voltage > kClearlyAboveCrossover * line_voltage;
    return clear || ij > CrossoverCurrent(state);
}

}  // namespace diode
