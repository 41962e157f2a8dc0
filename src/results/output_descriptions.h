// What each output means and its unit, for the documentation: one row per
// row of the output table (results/output_table.h), same names, same order.
#pragma once

#include <array>
#include <string_view>

#include "results/output_table.h"

namespace diode {

// One row of documentation text. The pointers refer to string literals, so they need no owner and
// stay valid for the whole run.
struct OutputDescription {
    const char* name;
    // The degree sign in "°C" is not ASCII: in UTF-8 that unit is three bytes for two characters,
    // so its byte length is not its width in a printed table.
    const char* unit;  // "" for counts and flags
    const char* description;
};

// The size comes from kOutputs, so a surplus row does not compile. A missing row would leave a
// null name at the end, which the check below cannot turn into a string_view in a constant
// expression, so that fails to build too. A new output therefore needs its row in both tables in
// the same change, at the same position.
inline constexpr std::array<OutputDescription, kOutputs.size()> kOutputDescriptions{{
    {"I", "A", "device current from anode to cathode, through the stray inductance (pins mirrored for TYPE_D = -1)"},
    {"V", "V", "device voltage from anode to cathode (pins mirrored for TYPE_D = -1); includes the stray inductance with TYPE_DYN = 2 only"},
    {"IRAISE", "A/s", "rate of change of the device current over the last completed time step"},
    {"I_RR", "A", "the recovery waveform's current source across the junction (TYPE_DYN = 2), 0 when none runs"},
    {"CJNCT", "F", "junction capacitance C(v) at the present voltage of the capacitance branch"},
    {"RS_DAMP", "Ohm", "resistance of the damping branch: DAMPING times sqrt(L / C(-VNOM/2))"},
    {"QDIFF", "C", "diffusion charge TAU times the junction current (forward bias)"},
    {"CDIFF", "F", "diffusion capacitance TAU times the junction current over M Ut"},
    {"QRREC", "C", "charge the device has carried since the present reverse recovery began"},
    {"TEMP_JNCT", "°C", "junction temperature"},
    {"TEMP_INTR", "°C", "temperature of the internal thermal node"},
    {"TEMP_C", "°C", "case temperature"},
    {"PEL", "W", "electrical power dissipated in the device, the heat source of the thermal network"},
    {"PCOND", "W", "heat the case conducts to the ambient through G_COND_AMB"},
    {"PCONV", "W", "heat the case gives to the ambient by convection, ALPHA_CONV A_CONV (TEMP_C - TEMPAMB)"},
    {"PRAD", "W", "heat the case radiates, SIGMA_RAD A_RAD (T_case^4 - T_0^4) with T_0 = TEMP0 in K"},
    {"ESWITCH", "J", "energy dissipated since the last turn-on"},
    {"PSWITCH", "W", "energy of the last completed switching period (turn-on to turn-on) over its length"},
    {"ETOT", "J", "energy dissipated since the start of the run"},
    {"PTOT", "W", "mean power since the start of the run, ETOT over the time"},
    {"DELTA_T", "s", "the time step of the present call"},
    {"STEP_CLOCK", "", "toggles between 0 and 1 at every new time point"},
    {"FAULT_V", "", "1 once the device voltage has exceeded VBREAK; stays 1 for the run"},
    {"FAULT_I", "", "1 once the device current has exceeded IBREAK; stays 1 for the run"},
    {"FAULT_TEMP", "", "1 once the junction temperature has exceeded TEMPBREAK; stays 1 for the run"},
    {"TRACE0", "", "where the shaped start entered the sine rise: 1 at its start, 2 at its peak, 3 where the slopes match, 0 not set"},
    {"TRACE1", "", "1 when the shaped start followed a predicted zero crossing of the junction current (start in the decay)"},
    {"TRACE2", "", "1 once the sine rise of the recovery waveform has run"},
    {"TRACE3", "", "1 once the cosine fall of the recovery waveform has run"},
    {"TRACE4", "", "2 in the exponential decay, 1 in the parabolic tail, 0 otherwise"},
    {"DD0", "", "spare diagnostic value; no model stage writes it"},
    {"DD1", "", "spare diagnostic value; no model stage writes it"},
    {"DD2", "", "spare diagnostic value; no model stage writes it"},
    {"DD3", "", "spare diagnostic value; no model stage writes it"},
    {"DD4", "", "spare diagnostic value; no model stage writes it"},
}};

// Compares the two tables row by row at compile time. The names are wrapped in string_view because
// == on two const char* would compare addresses instead of characters. Swapping the rows of "I"
// and "V" here, for example, already gives false at k = 0.
constexpr bool output_descriptions_match_table() {
    for (std::size_t k = 0; k < kOutputs.size(); ++k) {
        // Only the names are compared. A unit or description put in the wrong row still compiles,
        // so those have to be checked by hand against the field that the output table reads.
        if (std::string_view(kOutputDescriptions[k].name) != std::string_view(kOutputs[k].name)) return false;
    }
    return true;
}
// Stops the build when a row is renamed, moved or left out in one table only.
static_assert(output_descriptions_match_table(), "row k of the descriptions describes row k of the output table");

}  // namespace diode
