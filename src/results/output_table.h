// The outputs a host can look up by name and read by index.  Indices 1 to 25
// are the outputs the schema lists; 26 to 35 are diagnostics it does not.
#pragma once

#include <array>
#include <cstddef>

#include "core/instance_state.h"

namespace diode {

// How the bytes at an output's offset are read and turned into the double the host gets.
// NegatedDouble flips the sign: IRAISE reads fall_rate this way, so a stored -5 is given out as 5.
enum class FieldType { Double, NegatedDouble, Int16, Int32 };

struct OutputInfo {
    int index;
    const char* name;
    // In bytes from the start of the state; field_value() adds it to the state's address.
    std::size_t offset;  // of the field in InstanceState
    FieldType type;
};

// Takes the offset from the field itself, so the table follows when InstanceState is laid out
// anew. The type is not checked against the field: Int32 named for a 16-bit field would compile
// and read two bytes too many.
#define DIODE_OUTPUT(index, name, field, type) \
    OutputInfo { index, name, offsetof(InstanceState, field), FieldType::type }

// A row's index is what a host gets from a lookup and passes back for a readout, so inserting a
// row in the middle renumbers all outputs after it.
inline constexpr std::array<OutputInfo, 35> kOutputs{{
    DIODE_OUTPUT(1, "I", I, Double),
    DIODE_OUTPUT(2, "V", V, Double),
    DIODE_OUTPUT(3, "IRAISE", fall_rate, NegatedDouble),
    DIODE_OUTPUT(4, "I_RR", I_RR, Double),
    DIODE_OUTPUT(5, "CJNCT", CJNCT, Double),
    DIODE_OUTPUT(6, "RS_DAMP", RS_DAMP, Double),
    DIODE_OUTPUT(7, "QDIFF", QDIFF, Double),
    DIODE_OUTPUT(8, "CDIFF", CDIFF, Double),
    DIODE_OUTPUT(9, "QRREC", QRREC, Double),
    DIODE_OUTPUT(10, "TEMP_JNCT", TEMP_JNCT, Double),
    DIODE_OUTPUT(11, "TEMP_INTR", TEMP_INTR, Double),
    DIODE_OUTPUT(12, "TEMP_C", TEMP_C, Double),
    DIODE_OUTPUT(13, "PEL", PEL, Double),
    DIODE_OUTPUT(14, "PCOND", PCOND, Double),
    DIODE_OUTPUT(15, "PCONV", PCONV, Double),
    DIODE_OUTPUT(16, "PRAD", PRAD, Double),
    DIODE_OUTPUT(17, "ESWITCH", ESWITCH, Double),
    DIODE_OUTPUT(18, "PSWITCH", PSWITCH, Double),
    DIODE_OUTPUT(19, "ETOT", ETOT, Double),
    DIODE_OUTPUT(20, "PTOT", PTOT, Double),
    DIODE_OUTPUT(21, "DELTA_T", DELTA_T, Double),
    DIODE_OUTPUT(22, "STEP_CLOCK", STEP_CLOCK, Int16),
    DIODE_OUTPUT(23, "FAULT_V", FAULT_V, Int16),
    DIODE_OUTPUT(24, "FAULT_I", FAULT_I, Int16),
    DIODE_OUTPUT(25, "FAULT_TEMP", FAULT_TEMP, Int16),
    DIODE_OUTPUT(26, "TRACE0", TRACE0, Int32),
    DIODE_OUTPUT(27, "TRACE1", TRACE1, Int32),
    DIODE_OUTPUT(28, "TRACE2", TRACE2, Int32),
    DIODE_OUTPUT(29, "TRACE3", TRACE3, Int32),
    DIODE_OUTPUT(30, "TRACE4", TRACE4, Int32),
    DIODE_OUTPUT(31, "DD0", DD0, Double),
    DIODE_OUTPUT(32, "DD1", DD1, Double),
    DIODE_OUTPUT(33, "DD2", DD2, Double),
    DIODE_OUTPUT(34, "DD3", DD3, Double),
    DIODE_OUTPUT(35, "DD4", DD4, Double),
}};

#undef DIODE_OUTPUT

// The schema lists the first 25 outputs, output item n being index n + 1.
inline constexpr std::size_t kSchemaOutputCount = 25;

// ReadOutput takes row index - 1 without searching, so index 22 has to stand in row 21. A gap, a
// duplicate or a swapped pair makes this false.
constexpr bool output_indices_in_order() {
    for (std::size_t k = 0; k < kOutputs.size(); ++k) {
        if (kOutputs[k].index != static_cast<int>(k) + 1) return false;
    }
    return true;
}
static_assert(output_indices_in_order(), "row k of the output table has index k + 1");

}  // namespace diode
