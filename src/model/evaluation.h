// One Evaluate call as the model stages see it, and the stages themselves in
// the order the driver calls them.
#pragma once

#include "model/pattern.h"
#include "params/parameters.h"
#include "plugin/call.h"

namespace diode {

// Physical constants as the model uses them.
inline constexpr double kBoltzmannOverCharge = 8.616e-5;  // V/K
inline constexpr double kKelvinOffset = 273.15;
// Resistances, inductances and lifetimes at or below this count as absent.
inline constexpr double kAbsent = 1e-12;

struct Evaluation {
    InstanceState& s;
    VectorView& vector;
    MatrixView& matrix;
    Family family;
    double time;
    double step;
    double integration;  // integration coefficient of the host's formula

    // Formed by the temperature stage, used by later stages of the same call.
    double thermal_voltage = 0.0;
    double saturation_current = 0.0;
    double crossover_current = 0.0;

    double x(int variable) const { return vector.x(variable); }
    double p(Param id) const { return param(s, id); }
    bool transient() const { return family == Family::Transient; }
};

// temperature.cpp
void ScaleTemperature(Evaluation& e);

// thermal.cpp
void ReadThermalNodes(Evaluation& e);
void StampThermalNetwork(Evaluation& e);
void StampHeatCapacities(Evaluation& e);

// junction.cpp
void ReadDeviceVoltage(Evaluation& e);
void StampJunction(Evaluation& e);
void StampSeriesResistance(Evaluation& e);

// charge.cpp
void FormOperatingPointCharge(Evaluation& e);
void StampCharges(Evaluation& e);

// inductance.cpp
void ComputeDampingResistance(InstanceState& s);
void StampInductance(Evaluation& e);
void StampDampingBranch(Evaluation& e);

// faults.cpp
void StampFaults(Evaluation& e);

// switching.cpp
void DetectSwitching(Evaluation& e);

// recovery.cpp; false when the call ends through the step-reduction exit.
bool RunRecoveryWaveform(Evaluation& e);
void StampRecoveryCharge(Evaluation& e);

// ac_load.cpp
void StampSmallSignal(const InstanceState& s, MatrixView& matrix, double frequency);

}  // namespace diode
