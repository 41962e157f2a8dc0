// Range validation of the parameter values: each value outside its closed
// range is reported once per Init; values are never changed.
#pragma once

#include <array>

#include "core/parameters.h"

namespace diode {

struct ParameterRange {
    Param param;
    double lower;
    double upper;
    bool after_first_time;  // examined only once the previous call's time is above 0
};

// The rows in the order they are checked (not the parameter order).
inline constexpr std::array<ParameterRange, kParameterCount> kRanges{{
    {Param::TYPE_D, -1.0, 1.0, false},
    {Param::TYPE_THERM, 0.0, 2.0, false},
    {Param::TYPE_DYN, 0.0, 2.0, false},
    {Param::M, 0.01, 100.0, false},
    {Param::ISAT0, 1e-16, 1.0, false},
    {Param::RB, 1e-9, 1000.0, false},
    {Param::C0_JNCT, 0.0, 1.0, false},
    {Param::VDIFF_JNCT, 0.01, 10.0, false},
    {Param::ALPHA_JNCT, 0.0, 2.0, false},
    {Param::DELTA_JNCT, 0.0, 1.0, false},
    {Param::TAU, 0.0, 1.0, false},
    {Param::DAMPING, 0.0, 1e9, false},
    {Param::L, 0.0, 1.0, false},
    {Param::BETA, 0.0, 0.999, false},
    {Param::DELTA, 0.01, 0.999, false},
    {Param::SF, 0.01, 10.0, false},
    {Param::TEMPAMB, -273.15, 200.0, true},
    {Param::TEMP0, -273.15, 200.0, true},
    {Param::VGAP, 0.1, 3.0, false},
    {Param::VNOM, 0.1, 1e18, false},
    {Param::VBREAK, 0.025, 1e9, false},
    {Param::IBREAK, 1e-12, 1e9, false},
    {Param::TEMPBREAK, 0.0, 1e6, false},
    {Param::RFAULT, 1e-6, 1e15, false},
    {Param::C_THERM_J, 0.0, 1000.0, false},
    {Param::R_THERM_I, 1e-6, 1e15, false},
    {Param::C_THERM_I, 0.0, 1000.0, false},
    {Param::R_THERM_C, 1e-6, 1e15, false},
    {Param::C_THERM_AMB, 0.0, 1000.0, false},
    {Param::ALPHA_CONV, 0.0, 100.0, false},
    {Param::A_CONV, 1e-6, 1e10, false},
    {Param::SIGMA_RAD, 0.0, 5.7e-12, false},
    {Param::A_RAD, 1e-6, 1e10, false},
    {Param::G_COND_AMB, 0.0, 1e9, false},
}};

void CheckParameterRanges(InstanceState& state);

}  // namespace diode
