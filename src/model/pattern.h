// The equations each analysis family adds to the host's system: network
// variables, matrix entries (row, column, constant value, flags) and the
// right-hand-side slots.  The Dc set is the head of the Transient set.
#pragma once

#include <array>
#include <cstdint>

#include "core/family.h"
#include "core/host_blocks.h"
#include "diode_udm.h"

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
static_assert(TransientVariableCount == 20 && DcVariableCount == 11, "20 Transient and 11 Dc variables");

// Network variables of the Ac set.
enum AcVar : int { AcAnodePin, AcCathodePin, AcInnerNode, AcVariableCount };

// Matrix entries of the Transient set, by entry number; the first 32 are the
// Dc set.  A group written as AA, AB, BA, BB is a conductance between two
// variables a and b; the stamp helpers rely on the members of a group being
// consecutive.
enum Entry : int {
    // The junction (current-controlled) and its blocking line.
    JunctionIntoNode, JunctionOutOfCathode, JunctionVoltageNode, JunctionVoltageCathode, JunctionSlope,
    BlockingLine,
    // The stray inductance between ANODE and InnerNode.
    InductorLeavesAnode, InductorEntersInner, InductorVoltageAnode, InductorVoltageInner, Inductance,
    // Thermal conductances and radiation.
    JunctionInternalAA, JunctionInternalAB, JunctionInternalBA, JunctionInternalBB,
    InternalCaseAA, InternalCaseAB, InternalCaseBA, InternalCaseBB,
    CaseAmbient, RadiationLeavesCase, RadiationSlope, RadiationFlow,
    // The series resistance RB between JunctionNode and InnerNode.
    SeriesLeavesJunction, SeriesEntersInner, SeriesVoltageJunction, SeriesVoltageInner, SeriesResistance,
    // The fault conductance between InnerNode and CATHODE.
    FaultAA, FaultAB, FaultBA, FaultBB,
    // Transient only from here: the heat capacities.
    JunctionHeatFlow, JunctionHeatLaw, JunctionHeatSelf,
    InternalHeatFlow, InternalHeatLaw, InternalHeatSelf,
    CaseHeatFlow, CaseHeatLaw, CaseHeatSelf,
    // The diffusion charge and the junction's depletion charge.
    DiffusionIntoNode, DiffusionOutOfCathode, DiffusionLaw, DiffusionSelf,
    ChargeIntoNode, ChargeOutOfCathode, ChargeLawNode, ChargeLawCathode, ChargeSelf,
    // The damping branch between InnerNode and CapacitanceNode.
    DampingLeavesInner, DampingEntersCapacitance, DampingVoltageInner, DampingVoltageCapacitance,
    DampingResistance,
    // The recovery charge and its copy.
    CopySelf, CopyDerivative, CopySeries, ChargeCopy, RecoveryChargeSelf,
    TransientEntryCount
};
inline constexpr int kDcEntryCount = JunctionHeatFlow;
static_assert(TransientEntryCount == 60 && kDcEntryCount == 32, "60 Transient and 32 Dc entries");

inline constexpr int kAcEntryCount = AcVariableCount * AcVariableCount;

inline constexpr std::uint8_t FlagLinearised = UDM_FLAG_LINEARISED;
inline constexpr std::uint8_t FlagDerivative = UDM_FLAG_DERIVATIVE;

struct PatternEntry {
    Entry entry;
    Var row;
    Var column;
    bool has_constant;  // Setup writes `constant` into the value
    double constant;
    std::uint8_t flags;  // bits Setup sets
};

namespace entry_table {
constexpr PatternEntry e(Entry k, Var row, Var column) { return {k, row, column, false, 0.0, 0}; }
constexpr PatternEntry c(Entry k, Var row, Var column, double value) { return {k, row, column, true, value, 0}; }
constexpr PatternEntry f(Entry k, Var row, Var column, std::uint8_t flags) {
    return {k, row, column, false, 0.0, flags};
}
}  // namespace entry_table

// The Transient set, one row per entry in entry order.
inline constexpr std::array<PatternEntry, TransientEntryCount> kTransientPattern = [] {
    using namespace entry_table;
    return std::array<PatternEntry, TransientEntryCount>{{
        e(JunctionIntoNode, JunctionNode, JunctionCurrent),
        e(JunctionOutOfCathode, CathodePin, JunctionCurrent),
        f(JunctionVoltageNode, JunctionCurrent, JunctionNode, FlagLinearised),
        f(JunctionVoltageCathode, JunctionCurrent, CathodePin, FlagLinearised),
        f(JunctionSlope, JunctionCurrent, JunctionCurrent, FlagLinearised),
        e(BlockingLine, JunctionCurrent, JunctionCurrent),
        c(InductorLeavesAnode, AnodePin, TerminalCurrent, 1.0),
        c(InductorEntersInner, InnerNode, TerminalCurrent, -1.0),
        c(InductorVoltageAnode, TerminalCurrent, AnodePin, 1.0),
        c(InductorVoltageInner, TerminalCurrent, InnerNode, -1.0),
        e(Inductance, TerminalCurrent, TerminalCurrent),
        e(JunctionInternalAA, JunctionRise, JunctionRise),
        e(JunctionInternalAB, JunctionRise, InternalRise),
        e(JunctionInternalBA, InternalRise, JunctionRise),
        e(JunctionInternalBB, InternalRise, InternalRise),
        e(InternalCaseAA, InternalRise, InternalRise),
        e(InternalCaseAB, InternalRise, CaseRise),
        e(InternalCaseBA, CaseRise, InternalRise),
        e(InternalCaseBB, CaseRise, CaseRise),
        e(CaseAmbient, CaseRise, CaseRise),
        e(RadiationLeavesCase, CaseRise, RadiatedFlow),
        f(RadiationSlope, RadiatedFlow, CaseRise, FlagLinearised),
        f(RadiationFlow, RadiatedFlow, RadiatedFlow, FlagLinearised),
        c(SeriesLeavesJunction, JunctionNode, SeriesCurrent, 1.0),
        c(SeriesEntersInner, InnerNode, SeriesCurrent, -1.0),
        c(SeriesVoltageJunction, SeriesCurrent, JunctionNode, 1.0),
        c(SeriesVoltageInner, SeriesCurrent, InnerNode, -1.0),
        e(SeriesResistance, SeriesCurrent, SeriesCurrent),
        e(FaultAA, InnerNode, InnerNode),
        e(FaultAB, InnerNode, CathodePin),
        e(FaultBA, CathodePin, InnerNode),
        e(FaultBB, CathodePin, CathodePin),
        e(JunctionHeatFlow, JunctionRise, JunctionHeat),
        e(JunctionHeatLaw, JunctionHeat, JunctionRise),
        e(JunctionHeatSelf, JunctionHeat, JunctionHeat),
        e(InternalHeatFlow, InternalRise, InternalHeat),
        e(InternalHeatLaw, InternalHeat, InternalRise),
        e(InternalHeatSelf, InternalHeat, InternalHeat),
        e(CaseHeatFlow, CaseRise, CaseHeat),
        e(CaseHeatLaw, CaseHeat, CaseRise),
        e(CaseHeatSelf, CaseHeat, CaseHeat),
        e(DiffusionIntoNode, JunctionNode, DiffusionCharge),
        e(DiffusionOutOfCathode, CathodePin, DiffusionCharge),
        e(DiffusionLaw, DiffusionCharge, JunctionCurrent),
        e(DiffusionSelf, DiffusionCharge, DiffusionCharge),
        f(ChargeIntoNode, CapacitanceNode, JunctionCharge, FlagDerivative),
        f(ChargeOutOfCathode, CathodePin, JunctionCharge, FlagDerivative),
        f(ChargeLawNode, JunctionCharge, CapacitanceNode, FlagLinearised),
        f(ChargeLawCathode, JunctionCharge, CathodePin, FlagLinearised),
        f(ChargeSelf, JunctionCharge, JunctionCharge, FlagLinearised),
        c(DampingLeavesInner, InnerNode, DampingCurrent, 1.0),
        c(DampingEntersCapacitance, CapacitanceNode, DampingCurrent, -1.0),
        c(DampingVoltageInner, DampingCurrent, InnerNode, 1.0),
        c(DampingVoltageCapacitance, DampingCurrent, CapacitanceNode, -1.0),
        c(DampingResistance, DampingCurrent, DampingCurrent, 0.0),
        e(CopySelf, RecoveryChargeCopy, RecoveryChargeCopy),
        e(CopyDerivative, RecoveryChargeCopy, RecoveryCharge),
        e(CopySeries, RecoveryChargeCopy, SeriesCurrent),
        e(ChargeCopy, RecoveryCharge, RecoveryChargeCopy),
        e(RecoveryChargeSelf, RecoveryCharge, RecoveryCharge),
    }};
}();

constexpr bool pattern_rows_in_order() {
    for (std::size_t k = 0; k < kTransientPattern.size(); ++k) {
        if (static_cast<std::size_t>(kTransientPattern[k].entry) != k) return false;
    }
    return true;
}
static_assert(pattern_rows_in_order(), "row k of the pattern table is entry k");

struct EquationCounts {
    std::uint16_t internal_variables;
    std::uint16_t entries;
    std::uint16_t rhs_slots;
};

constexpr EquationCounts EquationCountsOf(Family family) {
    switch (family) {
        case Family::Transient:
            return {TransientVariableCount - 2, TransientEntryCount, TransientVariableCount};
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
