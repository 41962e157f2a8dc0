// libwinmem: global memory handles for Linux hosts and plug-ins.
//
// A handle is not an address: it encodes the number of a slot in the table
// of blocks and the slot's generation.  Every call looks the handle up in
// the table, so a value that was never a handle (a small integer, garbage)
// is refused without being dereferenced, and a freed handle stays refused
// after its slot holds a new block, since the slot's generation has moved
// on.
#include "winmem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Block {
    std::uint32_t generation = 0;  // bumped when the block is freed
    bool live = false;
    bool discarded = false;
    UINT lock_count = 0;
    SIZE_T size = 0;
    unsigned char* data = nullptr;
};

// Handle bits: generation (32) | slot number + 1 (28) | tag (4).
constexpr std::uintptr_t kTag = 0xA;
constexpr std::uintptr_t kSlotLimit = std::uintptr_t{1} << 28;

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The table and the numbers of free slots.  Never destroyed, so that it
// outlives every static of a host that frees blocks at exit.
struct Table {
    std::vector<Block> blocks;
    std::vector<std::size_t> free_slots;
};

Table& table() {
    static auto* t = new Table;
    return *t;
}

HGLOBAL make_handle(std::size_t slot, std::uint32_t generation) {
    const std::uintptr_t value = (static_cast<std::uintptr_t>(generation) << 32) |
                                 ((static_cast<std::uintptr_t>(slot) + 1) << 4) | kTag;
    return reinterpret_cast<HGLOBAL>(value);
}

// The live block a handle names; null for anything else.
Block* live_block(HGLOBAL handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & 0xF) != kTag) return nullptr;
    const std::uintptr_t number = (value >> 4) & (kSlotLimit - 1);
    Table& t = table();
    if (number == 0 || number > t.blocks.size()) return nullptr;
    Block& block = t.blocks[number - 1];
    if (!block.live || block.generation != static_cast<std::uint32_t>(value >> 32)) return nullptr;
    return &block;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Table& t = table();
    // One byte at least, so that an empty block still has an address to lock.
    auto* data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (data == nullptr) return nullptr;
    if ((flags & GMEM_ZEROINIT) != 0) std::memset(data, 0, bytes == 0 ? 1 : bytes);
    std::size_t slot = 0;
    if (!t.free_slots.empty()) {
        slot = t.free_slots.back();
        t.free_slots.pop_back();
    } else {
        if (t.blocks.size() + 1 >= kSlotLimit) {
            std::free(data);
            return nullptr;
        }
        try {
            t.blocks.emplace_back();
        } catch (const std::bad_alloc&) {
            std::free(data);
            return nullptr;
        }
        slot = t.blocks.size() - 1;
    }
    Block& block = t.blocks[slot];
    block.live = true;
    block.discarded = false;
    block.lock_count = 0;
    block.size = bytes;
    block.data = data;
    return make_handle(slot, block.generation);
}

LPVOID GlobalLock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr || block->discarded) return nullptr;
    if (block->lock_count < GMEM_LOCKCOUNT) ++block->lock_count;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr || block->lock_count == 0) return 0;
    --block->lock_count;
    return block->lock_count != 0 ? 1 : 0;
}

UINT GlobalFlags(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr) return GMEM_INVALID_HANDLE;
    return (block->lock_count & GMEM_LOCKCOUNT) | (block->discarded ? GMEM_DISCARDED : 0u);
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr) return nullptr;
    const bool moveable = (flags & GMEM_MOVEABLE) != 0;
    if (bytes == 0 && moveable) {
        // Discarding: a locked block cannot be discarded.
        if (block->lock_count != 0) return nullptr;
        std::free(block->data);
        block->data = nullptr;
        block->size = 0;
        block->discarded = true;
        return handle;
    }
    // A locked block keeps its address unless the caller allows a move; it
    // cannot grow in place here, so growing it fails.
    if (block->lock_count != 0 && !moveable && bytes > block->size) return nullptr;
    void* grown = std::realloc(block->data, bytes == 0 ? 1 : bytes);
    if (grown == nullptr) return nullptr;
    block->data = static_cast<unsigned char*>(grown);
    if ((flags & GMEM_ZEROINIT) != 0 && bytes > block->size) {
        std::memset(block->data + block->size, 0, bytes - block->size);
    }
    block->size = bytes;
    block->discarded = false;
    return handle;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr || block->discarded) return 0;
    return block->size;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    Block* block = live_block(handle);
    if (block == nullptr) return handle;
    std::free(block->data);
    Table& t = table();
    const std::uint32_t next_generation = block->generation + 1;
    *block = Block{};
    block->generation = next_generation;
    t.free_slots.push_back(static_cast<std::size_t>(block - t.blocks.data()));
    return nullptr;
}

}  // extern "C"
