// The equations each analysis family adds to the host's system: network
// variables, matrix entries (row, column, constant value, flags) and the
// right-hand-side slots.  The Dc set is the head of the Transient set.
#pragma once

#include <array>
#include <cstdint>

#include "diode_udm.h"
#include "plugin/call.h"

namespace diode {

// Network variables of the Transient and Dc sets (Dc has 0 to 10).
enum Var : int {
    AnodePin, CathodePin, JunctionNode, InnerNode, JunctionCurrent, TerminalCurrent, SeriesCurrent,
    JunctionRise, InternalRise, CaseRise, RadiatedFlow,
    JunctionHeat, InternalHeat, CaseHeat, DiffusionCharge, RecoveryChargeCopy, CapacitanceNode,
    JunctionCharge, DampingCurrent, RecoveryCharge,
    TransientVariableCount
};
inline constexpr int DcVariableCount = RadiatedFlow + 1;

// Network variables of the Ac set.
enum AcVar : int { AcAnodePin, AcCathodePin, AcInnerNode, AcVariableCount };

inline constexpr std::uint8_t FlagLinearised = UDM_FLAG_LINEARISED;
inline constexpr std::uint8_t FlagDerivative = UDM_FLAG_DERIVATIVE;

struct PatternEntry {
    int row;
    int column;
    bool has_constant;  // Setup writes `constant` into the value
    double constant;
    std::uint8_t flags;  // bits Setup sets
};

namespace entry_table {
constexpr PatternEntry e(int row, int column) { return {row, column, false, 0.0, 0}; }
constexpr PatternEntry c(int row, int column, double value) { return {row, column, true, value, 0}; }
constexpr PatternEntry f(int row, int column, std::uint8_t flags) { return {row, column, false, 0.0, flags}; }
constexpr PatternEntry cf(int row, int column, double value, std::uint8_t flags) {
    return {row, column, true, value, flags};
}
}  // namespace entry_table

// Entries of the Transient set, by entry number; the first 32 are the Dc set.
inline constexpr std::array<PatternEntry, 60> kTransientPattern = [] {
    using namespace entry_table;
    return std::array<PatternEntry, 60>{{
        e(2, 4),                    // 0  junction current into JunctionNode
        e(1, 4),                    // 1  junction current out of CATHODE
        f(4, 2, FlagLinearised),    // 2  junction voltage, JunctionNode side
        f(4, 1, FlagLinearised),    // 3  junction voltage, CATHODE side
        f(4, 4, FlagLinearised),    // 4  slope of the conducting junction law
        e(4, 4),                    // 5  blocking line
        c(0, 5, 1.0),               // 6  TerminalCurrent leaves ANODE
        c(3, 5, -1.0),              // 7  TerminalCurrent enters InnerNode
        c(5, 0, 1.0),               // 8  inductor voltage, ANODE side
        c(5, 3, -1.0),              // 9  inductor voltage, InnerNode side
        e(5, 5),                    // 10 inductance
        e(7, 7),                    // 11 junction-internal conductance
        e(7, 8),                    // 12
        e(8, 7),                    // 13
        e(8, 8),                    // 14
        e(8, 8),                    // 15 internal-case conductance
        e(8, 9),                    // 16
        e(9, 8),                    // 17
        e(9, 9),                    // 18
        e(9, 9),                    // 19 case-ambient conductance
        e(9, 10),                   // 20 radiated flow leaves the case
        f(10, 9, FlagLinearised),   // 21 radiation slope
        f(10, 10, FlagLinearised),  // 22
        c(2, 6, 1.0),               // 23 SeriesCurrent leaves JunctionNode
        c(3, 6, -1.0),              // 24 SeriesCurrent enters InnerNode
        c(6, 2, 1.0),               // 25 RB voltage, JunctionNode side
        c(6, 3, -1.0),              // 26 RB voltage, InnerNode side
        e(6, 6),                    // 27 series resistance
        e(3, 3),                    // 28 fault conductance
        e(3, 1),                    // 29
        e(1, 3),                    // 30
        e(1, 1),                    // 31
        e(7, 11),                   // 32 junction heat capacity
        e(11, 7),                   // 33
        e(11, 11),                  // 34
        e(8, 12),                   // 35 internal heat capacity
        e(12, 8),                   // 36
        e(12, 12),                  // 37
        e(9, 13),                   // 38 case heat capacity
        e(13, 9),                   // 39
        e(13, 13),                  // 40
        e(2, 14),                   // 41 diffusion charge current
        e(1, 14),                   // 42
        e(14, 4),                   // 43 diffusion charge law
        e(14, 14),                  // 44
        f(16, 17, FlagDerivative),  // 45 junction charge current
        f(1, 17, FlagDerivative),   // 46
        f(17, 16, FlagLinearised),  // 47 junction charge law
        f(17, 1, FlagLinearised),   // 48
        f(17, 17, FlagLinearised),  // 49
        c(3, 18, 1.0),              // 50 damping branch
        c(16, 18, -1.0),            // 51
        c(18, 3, 1.0),              // 52
        c(18, 16, -1.0),            // 53
        c(18, 18, 0.0),             // 54
        e(15, 15),                  // 55 recovery charge copy
        e(15, 19),                  // 56
        e(15, 6),                   // 57
        e(19, 15),                  // 58 recovery charge
        e(19, 19),                  // 59
    }};
}();

inline constexpr int kDcEntryCount = 32;
inline constexpr int kAcEntryCount = AcVariableCount * AcVariableCount;

struct EquationCounts {
    std::uint16_t internal_variables;
    std::uint16_t entries;
    std::uint16_t rhs_slots;
};

constexpr EquationCounts EquationCountsOf(Family family) {
    switch (family) {
        case Family::Transient:
            return {TransientVariableCount - 2, static_cast<std::uint16_t>(kTransientPattern.size()),
                    TransientVariableCount};
        case Family::Dc:
            return {DcVariableCount - 2, kDcEntryCount, DcVariableCount};
        case Family::Ac:
            break;
    }
    return {AcVariableCount - 2, kAcEntryCount, AcVariableCount};
}

// Writes the family's pattern: rows, columns, constants and flag bits.
void WritePattern(Family family, MatrixView& matrix);

}  // namespace diode
