// One Evaluate call as the model stages see it, the helpers they share, and
// the stages themselves in the order the driver calls them.
#pragma once

#include <cmath>
#include <cstring>

#include "core/family.h"
#include "core/host_blocks.h"
#include "core/parameters.h"
#include "model/constants.h"
#include "model/pattern.h"

namespace diode {

// The junction capacitance at a voltage v.
struct CapacitanceLaw {
    double c = 0.0;  // capacitance at v
    double d = 0.0;  // central difference of the law, times v: c + d = dq/dv
    bool floor = false;
};

// The views are held by value: stores into the host's blocks may alias
// anything, so a view reached through a reference would be read again after
// every store.
struct Evaluation {
    InstanceState& state;
    VectorView vector;
    MatrixView matrix;
    Family family;
    double time;
    double step;
    double integration;  // integration coefficient of the host's formula
    double min_step;     // the smallest step the model may ask the host for
    double* result;      // the host's result pair: a request for a smaller step

    // Formed by the temperature stage, used by later stages of the same call.
    double thermal_voltage = 0.0;
    double saturation_current = 0.0;
    // Formed by ReadThermalNodes for the power and the slope of the
    // radiation: the case temperature in K over 100.
    double case_temperature = 0.0;
    // Formed by FormCapacitanceLaw at the start of the call, so that its exp
    // runs beside the later stages, and stamped by StampCharges at the end:
    // the capacitor's voltage and the law there.
    double capacitance_voltage = 0.0;
    CapacitanceLaw capacitance = {};

    double solution(Var variable) const { return vector.x(variable); }
    double parameter(Param id) const { return param(state, id); }
    bool transient() const { return family == Family::Transient; }
};

// The outputs of `memo` when `inputs` repeat its inputs bit for bit; else
// `compute(outputs)` forms them anew and the memo keeps them with `inputs`.
template <int I, int O, typename Compute>
const double* Recall(LawMemo<I, O>& memo, const double (&inputs)[I], Compute compute) {
    if (memo.held == 0 || std::memcmp(inputs, memo.inputs, sizeof inputs) != 0) {
        compute(memo.outputs);
        std::memcpy(memo.inputs, inputs, sizeof inputs);
        memo.held = 1;
    }
    return memo.outputs;
}

// Stamp helpers.  `first` names the first entry of a consecutive group.
// A pair: +v at `first`, -v at the next entry.
inline void SetPair(MatrixView& matrix, Entry first, double v) {
    matrix.set(first, v);
    matrix.set(first + 1, -v);
}
// An incidence of four entries: +v, -v, +v, -v.
inline void SetIncidence(MatrixView& matrix, Entry first, double v) {
    SetPair(matrix, first, v);
    SetPair(matrix, static_cast<Entry>(first + 2), v);
}
// A conductance g between two variables a and b: entries aa, ab, ba, bb.
inline void SetConductance(MatrixView& matrix, Entry aa, double g) {
    matrix.set(aa, g);
    matrix.set(aa + 1, -g);
    matrix.set(aa + 2, -g);
    matrix.set(aa + 3, g);
}

// The junction capacitance law relative to C0 at junction voltage u: a
// depletion law in reverse, and in forward bias an exponential approach to
// twice C0 that stays finite at VDIFF_JNCT.  Which side holds at u = 0 is
// the caller's choice.
struct CapacitanceShape {
    double vd;  // VDIFF_JNCT
    double a;   // ALPHA_JNCT
    double f;   // DELTA_JNCT, the constant fraction

    static CapacitanceShape of(const InstanceState& state) {
        return {param(state, Param::VDIFF_JNCT), param(state, Param::ALPHA_JNCT), param(state, Param::DELTA_JNCT)};
    }
    double depletion(double u) const { return f + (1.0 - f) / std::pow(1.0 - u / vd, a); }
    double forward(double u) const { return 2.0 - std::exp(-u / forward_scale()); }
    // The forward law's voltage scale: the law is 2 - exp(-u / scale).
    double forward_scale() const { return vd / (1.0 - f) / a; }
};

// temperature.cpp
void ScaleTemperature(Evaluation& e);
// The crossover current of the last scaling, found by Newton at its first use.
double CrossoverCurrent(InstanceState& state);
// Whether a positive junction current, whose law voltage is given, lies
// above the crossover current of the last scaling: on the law, not the line.
bool OnJunctionLaw(InstanceState& state, double ij, double law_voltage);

// thermal.cpp
void ReadThermalNodes(Evaluation& e);
void StampThermalNetwork(Evaluation& e);
void StampHeatCapacities(Evaluation& e);

// junction.cpp
void ReadDeviceVoltage(Evaluation& e);
void StampJunction(Evaluation& e);
void StampSeriesResistance(Evaluation& e);

// charge.cpp
void FormCapacitanceLaw(Evaluation& e);
void FormOperatingPointCharge(Evaluation& e);
void StampCharges(Evaluation& e);

// inductance.cpp
void ComputeDampingResistance(InstanceState& state);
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
void StampSmallSignal(const InstanceState& state, MatrixView& matrix, double frequency);

}  // namespace diode
