// The stage handlers: what each UDMMain64 call does, in the order a host
// calls them.  Each locks the host blocks it needs and hands typed views to
// the floors below; every block is unlocked when the handler returns.
#include "core/parameters.h"
#include "core/state_reset.h"
#include "model/evaluate.h"
#include "model/pattern.h"
#include "params/intake.h"
#include "params/ranges.h"
#include "plugin/call.h"
#include "results/operating_point.h"
#include "results/outputs.h"

namespace diode {
namespace {

// Runs `body` with the stage's blocks locked; a missing handle or a failed
// lock ends the call with its status before anything else happens.
template <typename Body>
int with_blocks(const Call& call, StageBlocks::Need need, const BlockExtents& extents, Body body) {
    StageBlocks blocks;
    if (const int status = blocks.acquire(call.descriptor, need, extents); status != UDM_STATUS_OK) return status;
    return body(blocks);
}

// What Setup writes: the family's rows, columns, constants and flags.
BlockExtents setup_extents(Family family) {
    const std::size_t entries = EquationCountsOf(family).entries;
    const std::size_t value_width = family == Family::Ac ? 16 : 8;
    BlockExtents x;
    x.rows = 4 * entries;
    x.columns = 4 * entries;
    x.values = value_width * entries;
    x.flags = entries;
    return x;
}

// What Evaluate reads and writes: the solution (none for Ac), the
// right-hand side, the values and the flags.
BlockExtents evaluate_extents(Family family) {
    const EquationCounts counts = EquationCountsOf(family);
    const bool ac = family == Family::Ac;
    BlockExtents x;
    x.solution = ac ? 0 : 8 * static_cast<std::size_t>(counts.internal_variables + 2);
    x.rhs = (ac ? 16 : 8) * static_cast<std::size_t>(counts.rhs_slots);
    x.values = (ac ? 16 : 8) * static_cast<std::size_t>(counts.entries);
    x.flags = counts.entries;
    return x;
}

}  // namespace

// Starting state, the parameter list, and the family's equation counts.
int HandleInit(Call& call) {
    ResetInstanceState(call.state);
    const int items = TakeParameterList(call.state, call.state_handle, call.text);
    const EquationCounts counts = EquationCountsOf(call.family);
    call.descriptor.set_counts(counts.internal_variables, counts.entries);
    if (items > kParameterCount) ReportCorruptList(call.state_handle);
    return UDM_STATUS_OK;
}

// Imported values, the operating point of a preceding DC analysis (Transient
// and Ac), then the family's sparsity pattern.
int HandleSetup(Call& call) {
    return with_blocks(call, StageBlocks::kMatrix, setup_extents(call.family), [&call](StageBlocks& blocks) {
        ImportParameters(call.state, call.state_handle);
        if (call.family != Family::Dc) ReadOperatingPoint(call.state, call.text);
        MatrixView matrix(blocks.matrix.data(), call.descriptor);
        WritePattern(call.family, matrix);
        return UDM_STATUS_OK;
    });
}

// Imported values again, the range check, then the model.
int HandleEvaluate(Call& call) {
    return with_blocks(call, StageBlocks::kBoth, evaluate_extents(call.family), [&call](StageBlocks& blocks) {
        VectorView vector(blocks.vector.data(), call.descriptor);
        MatrixView matrix(blocks.matrix.data(), call.descriptor);
        RefreshImportedParameters(call.state);
        CheckParameterRanges(call.state);
        EvaluateModel(call.state, call.family, call.context, call.out, vector, matrix);
        return UDM_STATUS_OK;
    });
}

int HandleLookupOutput(Call& call) {
    call.out[0] = static_cast<double>(LookupOutput(call.text));
    return UDM_STATUS_OK;
}

// The VectorBlock is only locked and released: the readout needs no
// solution, but the host expects the block to be lockable.
int HandleReadOutput(Call& call) {
    return with_blocks(call, StageBlocks::kVector, {}, [&call](StageBlocks&) {
        return ReadOutput(call.state, call.context[UDM_CTX_OUTPUT_INDEX], call.out);
    });
}

int HandleRelease(Call& call) {
    ReleaseParameterNames(call.state);
    return UDM_STATUS_OK;
}

int HandleWriteOperatingPoint(Call& call) {
    return with_blocks(call, StageBlocks::kBoth, {}, [&call](StageBlocks&) {
        WriteOperatingPoint(call.state, call.text);
        return UDM_STATUS_OK;
    });
}

}  // namespace diode
