// Typed views of the host's memory blocks.  Every byte offset into a host
// block is read here and nowhere else.  Host offsets need not be aligned, so
// values go through memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "diode_udm.h"
#include "winmem.h"

namespace diode {

// Locks a block for the lifetime of the object and unlocks it on every path.
class LockedBlock {
public:
    LockedBlock() = default;
    explicit LockedBlock(UdmHandle handle) { lock(handle); }
    ~LockedBlock() { unlock(); }
    LockedBlock(const LockedBlock&) = delete;
    LockedBlock& operator=(const LockedBlock&) = delete;

    // False when the lock failed or the block holds fewer than `least`
    // bytes; then nothing is held.
    bool lock(UdmHandle handle, std::size_t least = 0) {
        unlock();
        // The size is taken once, with the lock: the host does not resize a
        // block while a call holds it.
        SIZE_T size = 0;
        data_ = static_cast<unsigned char*>(GlobalLockWithSize(static_cast<HGLOBAL>(handle), &size));
        if (data_ == nullptr) return false;
        handle_ = handle;
        size_ = size;
        if (least > 0 && size_ < least) {
            unlock();
            return false;
        }
        return true;
    }
    // Bytes in the locked block.
    std::size_t size() const { return size_; }
    // True when `bytes` bytes from `offset` lie inside the locked block.
    bool holds(std::size_t offset, std::size_t bytes) const {
        return bytes == 0 || (data_ != nullptr && offset <= size_ && bytes <= size_ - offset);
    }
    void unlock() {
        if (data_ != nullptr) GlobalUnlock(static_cast<HGLOBAL>(handle_));
        data_ = nullptr;
        handle_ = nullptr;
        size_ = 0;
    }
    bool locked() const { return data_ != nullptr; }
    unsigned char* data() const { return data_; }

private:
    UdmHandle handle_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename T>
T load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The instance's ComponentDescriptor.
class DescriptorView {
public:
    explicit DescriptorView(unsigned char* bytes) : bytes_(bytes) {}

    void set_counts(std::uint16_t internal_count, std::uint16_t entry_count) {
        store<std::uint16_t>(bytes_ + UDM_DESC_INTERNAL_COUNT, internal_count);
        store<std::uint16_t>(bytes_ + UDM_DESC_ENTRY_COUNT, entry_count);
        store<std::uint16_t>(bytes_ + UDM_DESC_RESERVED6, 0);
    }
    UdmHandle vector_block() const { return load<UdmHandle>(bytes_ + UDM_DESC_VECTOR_BLOCK); }
    UdmHandle matrix_block() const { return load<UdmHandle>(bytes_ + UDM_DESC_MATRIX_BLOCK); }
    std::uint16_t offset(int field) const { return load<std::uint16_t>(bytes_ + field); }

private:
    unsigned char* bytes_;
};

// Solution and right-hand side in the locked VectorBlock.
class VectorView {
public:
    VectorView(unsigned char* block, const DescriptorView& d)
        : solution_(block + d.offset(UDM_DESC_SOLUTION_OFFSET)), rhs_(block + d.offset(UDM_DESC_RHS_OFFSET)) {}

    double x(int variable) const { return load<double>(solution_ + 8 * variable); }
    double rhs(int slot) const { return load<double>(rhs_ + 8 * slot); }
    void set_rhs(int slot, double value) { store<double>(rhs_ + 8 * slot, value); }
    void add_rhs(int slot, double value) { set_rhs(slot, rhs(slot) + value); }
    // Ac: a complex pair per variable.
    void set_rhs_complex(int slot, double re, double im) {
        store<double>(rhs_ + 16 * slot, re);
        store<double>(rhs_ + 16 * slot + 8, im);
    }

private:
    unsigned char* solution_;
    unsigned char* rhs_;
};

// Rows, columns, values and flags of the entries in the locked MatrixBlock.
class MatrixView {
public:
    MatrixView(unsigned char* block, const DescriptorView& d)
        : rows_(block + d.offset(UDM_DESC_ROW_OFFSET)),
          columns_(block + d.offset(UDM_DESC_COLUMN_OFFSET)),
          values_(block + d.offset(UDM_DESC_VALUE_OFFSET)),
          flags_(block + d.offset(UDM_DESC_FLAG_OFFSET)) {}

    void set_position(int entry, int row, int column) {
        store<std::int32_t>(rows_ + 4 * entry, row);
        store<std::int32_t>(columns_ + 4 * entry, column);
    }
    void set(int entry, double value) { store<double>(values_ + 8 * entry, value); }
    void set_complex(int entry, double re, double im) {
        store<double>(values_ + 16 * entry, re);
        store<double>(values_ + 16 * entry + 8, im);
    }
    // Flags are only ever set, never cleared.
    void add_flags(int entry, std::uint8_t flags) { flags_[entry] = static_cast<unsigned char>(flags_[entry] | flags); }

    std::int32_t row(int entry) const { return load<std::int32_t>(rows_ + 4 * entry); }
    std::int32_t column(int entry) const { return load<std::int32_t>(columns_ + 4 * entry); }
    double value(int entry) const { return load<double>(values_ + 8 * entry); }
    std::uint8_t flags(int entry) const { return flags_[entry]; }

private:
    unsigned char* rows_;
    unsigned char* columns_;
    unsigned char* values_;
    unsigned char* flags_;
};

// Bytes a stage reads or writes in each array of the VectorBlock and the
// MatrixBlock, counted from the array's offset in the descriptor.
struct BlockExtents {
    std::size_t solution = 0;
    std::size_t rhs = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::size_t values = 0;
    std::size_t flags = 0;
};

// The host blocks a stage needs beyond the frame's two.  Every handle is
// checked before any lock; the VectorBlock is locked before the MatrixBlock.
// Destruction unlocks them in the reverse order.
class StageBlocks {
public:
    enum Need { kVector = 1, kMatrix = 2, kBoth = 3 };

    // Returns the status for the call: 0, or the missing-handle or
    // failed-lock code (then nothing is held).  A block too small for the
    // extents at its offsets is refused like a lock that failed.
    int acquire(const DescriptorView& descriptor, Need need, const BlockExtents& extents = {}) {
        const bool wants_vector = (need & kVector) != 0;
        const bool wants_matrix = (need & kMatrix) != 0;
        const UdmHandle v = wants_vector ? descriptor.vector_block() : nullptr;
        const UdmHandle m = wants_matrix ? descriptor.matrix_block() : nullptr;
        if ((wants_vector && v == nullptr) || (wants_matrix && m == nullptr)) return UDM_STATUS_MISSING_HANDLE;
        if (v != nullptr && !vector.lock(v)) return UDM_STATUS_LOCK_FAILED;
        if (m != nullptr && !matrix.lock(m)) {
            vector.unlock();
            return UDM_STATUS_LOCK_FAILED;
        }
        const bool fit = (!wants_vector || (vector.holds(descriptor.offset(UDM_DESC_SOLUTION_OFFSET), extents.solution) &&
                                            vector.holds(descriptor.offset(UDM_DESC_RHS_OFFSET), extents.rhs))) &&
                         (!wants_matrix || (matrix.holds(descriptor.offset(UDM_DESC_ROW_OFFSET), extents.rows) &&
                                            matrix.holds(descriptor.offset(UDM_DESC_COLUMN_OFFSET), extents.columns) &&
                                            matrix.holds(descriptor.offset(UDM_DESC_VALUE_OFFSET), extents.values) &&
                                            matrix.holds(descriptor.offset(UDM_DESC_FLAG_OFFSET), extents.flags)));
        if (!fit) {
            matrix.unlock();
            vector.unlock();
            return UDM_STATUS_LOCK_FAILED;
        }
        return UDM_STATUS_OK;
    }

    LockedBlock vector;
    LockedBlock matrix;
};

}  // namespace diode
