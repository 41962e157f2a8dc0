/*
 * Lays down each family's matrix positions, and for Transient and Dc also the constants and flags
 * that the stamps do not write again.
 */
#include "model/pattern.h"

namespace diode {

void WritePattern(Family family, MatrixView& matrix) {
    if (family == Family::Ac) {
        // The full 3 by 3 block, row-major; every value comes from Evaluate.
        for (int k = 0; k < kAcEntryCount; ++k) matrix.set_position(k, k / AcVariableCount, k % AcVariableCount);
        return;
    }
    // Dc takes the first 32 rows of the Transient table, so a Transient-only entry must stay
    // behind them.
    const int entries = EquationCountsOf(family).entries;
    for (int k = 0; k < entries; ++k) {
        const PatternEntry& e = kTransientPattern[static_cast<std::size_t>(k)];
        matrix.set_position(k, e.row, e.column);
        if (e.has_constant) matrix.set(k, e.constant);
        if (e.flags != 0) matrix.add_flags(k, e.flags);
    }
}

}  // namespace diode
