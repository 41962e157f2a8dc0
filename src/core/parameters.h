// The device's parameters: their numbers, schema texts and Init presets.
// Parameter number k is slot k of the state block and item k of the
// comma-separated list the host passes at Init.
#pragma once

#include <array>
#include <cstddef>

#include "core/instance_state.h"

namespace diode {

// The order is the numbering: TYPE_D is 0, TEMPAMB 3, G_COND_AMB 33. An enumerator inserted in the
// middle moves all later ones to other slots and other places in the host's list, so the table
// rows must move with it and kParameterCount must grow too.
enum class Param : int {
    TYPE_D, TYPE_THERM, TYPE_DYN, TEMPAMB, TEMP0, VGAP, VBREAK, IBREAK, TEMPBREAK, RFAULT,
    M, ISAT0, RB, C0_JNCT, VDIFF_JNCT, ALPHA_JNCT, DELTA_JNCT, TAU, DAMPING, L,
    VNOM, BETA, DELTA, SF, C_THERM_J, R_THERM_I, C_THERM_I, R_THERM_C, C_THERM_AMB, ALPHA_CONV,
    A_CONV, SIGMA_RAD, A_RAD, G_COND_AMB
};

// The offered text and the preset are independent and often differ: RB offers "1m", which reads as
// 0.001, but presets 1.0. Changing one does not change the other.
struct ParameterInfo {
    // Lookups go by row position; this field lets the compile-time check below compare each row
    // with its number.
    Param id;
    const char* name;
    const char* description;   // shown to the user by the host
    const char* default_text;  // what the host offers; not what Init presets
    // A plain double in the unit the description names, with no suffix reading: C0_JNCT holds
    // 1e-10 here, while its text is "30p".
    double preset;             // the value a slot holds after Init
};

// One row per parameter, in parameter-number order.
inline constexpr std::array<ParameterInfo, kParameterCount> kParameters{{
    {Param::TYPE_D, "TYPE_D", "1: polarity 1:AK -1:KA", "1", 1.0},
    {Param::TYPE_THERM, "TYPE_THERM", "0:isoth 1:th_static 2:th_dynamic", "0", 0.0},
    {Param::TYPE_DYN, "TYPE_DYN", "0:stat 1:dyn 2:rev.rec exp", "0", 0.0},
    {Param::TEMPAMB, "TEMPAMB", "(23)ambient temperature[C]", "23.0", 20.0},
    {Param::TEMP0, "TEMP0", "(23)referece temperature[C]", "23.0", 20.0},
    {Param::VGAP, "VGAP", "(1.1)bandgap voltage, Si 1.1 [V]", "1.1", 1.1},
    {Param::VBREAK, "VBREAK", "(1e6)break over voltage[V]", "1e6", 2000.0},
    {Param::IBREAK, "IBREAK", "(1e4)break over current[A]", "1e4", 1000.0},
    {Param::TEMPBREAK, "TEMPBREAK", "(1e3)break over junction temp[C]", "1e3", 150.0},
    {Param::RFAULT, "RFAULT", "(1m)resistance after fault[Ohm]", "1m", 0.01},
    {Param::M, "M", "(1.35)ideality factor m*Ut", "1.35", 1.35},
    {Param::ISAT0, "ISAT0", "(1e-14)saturation current at TEMP0 [A]", "1e-14", 1e-14},
    {Param::RB, "RB", "(1m)serial resistance [Ohm]", "1m", 1.0},
    {Param::C0_JNCT, "C0_JNCT", "(30p)total junction capacity at 0V[F]", "30p", 1e-10},
    {Param::VDIFF_JNCT, "VDIFF_JNCT", "(0.6)diffusion potential[V]", "0.6", 0.6},
    {Param::ALPHA_JNCT, "ALPHA_JNCT", "(0.5)capacity exponent [0..1]", "0.5", 0.5},
    {Param::DELTA_JNCT, "DELTA_JNCT", "(0.5)fraction of cinstant part[0..1]", "0.5", 0.1},
    {Param::TAU, "TAU", "(10n)eff. lifetime [s]", "10n", 1e-7},
    {Param::DAMPING, "DAMPING", "(2)damping factor", "2", 2.0},
    {Param::L, "L", "(1n)stray inductance[H]", "1n", 1e-9},
    {Param::VNOM, "VNOM", "(600)nominal voltage[V]", "1e3", 1000.0},
    {Param::BETA, "BETA", "(0.9)peak form factor", "0.95", 0.0},
    {Param::DELTA, "DELTA", "(0.9)tail form factor", "0.1", 0.0},
    {Param::SF, "SF", "(0.5)soft factor", "5", 0.0},
    {Param::C_THERM_J, "C_THERM_J", "junction th. capacitance [WS/K]", "1m", 0.0},
    {Param::R_THERM_I, "R_THERM_I", "(1u)intrinsic th. resistance [K/W]", "1u", 0.0},
    {Param::C_THERM_I, "C_THERM_I", "intrinsic th. capacitance [WS/K]", "10m", 0.0},
    {Param::R_THERM_C, "R_THERM_C", "th. resist. chip to case [K/W]", "1", 0.0},
    {Param::C_THERM_AMB, "C_THERM_AMB", "th. ambient capacitance [Ws/K]", "0.1", 0.0},
    {Param::ALPHA_CONV, "ALPHA_CONV", "(>=1m)convection number [W/cm2/K]", "10m", 0.0},
    {Param::A_CONV, "A_CONV", "(10.0)convection area [cm2]", "10", 0.0},
    {Param::SIGMA_RAD, "SIGMA_RAD", "(>=5.7e-12)th. radiation constant[W/cm2/K4]", "5.7e-12", 0.0},
    {Param::A_RAD, "A_RAD", "(10.0)th. radiation area [cm2]", "10", 0.0},
    {Param::G_COND_AMB, "G_COND_AMB", "(0.0)th. conductivity to ambient [W/K]", "0", 0.0},
}};

// Catches swapped rows and also a short table: rows left out at the end are value-initialised, so
// their id is 0 and cannot equal their index.
constexpr bool parameter_rows_in_order() {
    for (std::size_t k = 0; k < kParameters.size(); ++k) {
        // With the TEMPAMB and TEMP0 rows exchanged, k = 3 would find id 4 and end the loop with
        // false.
        if (static_cast<std::size_t>(kParameters[k].id) != k) return false;
    }
    return true;
}
// Both parameter_info and ResetInstanceState index the table by number without looking at the id,
// so a misplaced row would give a parameter its neighbour's preset. The build stops here instead.
static_assert(parameter_rows_in_order(), "row k of the parameter table is parameter number k");

// Direct indexing without a range check: p must be one of the enumerators. The reference points
// into the constant table and stays valid for the whole run.
constexpr const ParameterInfo& parameter_info(Param p) { return kParameters[static_cast<std::size_t>(p)]; }

// The present value of a parameter: the value of its slot.
inline double param(const InstanceState& state, Param p) { return state.slots[static_cast<int>(p)].value; }

}  // namespace diode
