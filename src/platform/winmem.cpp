// libwinmem: global memory handles for Linux hosts and plug-ins.
//
// A handle points at a small header that records the block's address, size
// and lock count.  Freed headers are marked and kept in a pool for reuse,
// so that a stale handle is recognised instead of pointing at released
// memory.
#include "winmem.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr std::uint32_t kLiveMagic = 0x4D454D47;  // "GMEM"
constexpr std::uint32_t kFreedMagic = 0x44454546;

struct BlockHeader {
    std::uint32_t magic;
    UINT lock_count;
    bool discarded;
    SIZE_T size;
    unsigned char* data;
};

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Headers of freed blocks, reused by later allocations.  The pool is never
// destroyed, so that it outlives every static of a host that frees blocks
// at exit.
std::vector<BlockHeader*>& free_headers() {
    static auto* pool = new std::vector<BlockHeader*>;
    return *pool;
}

BlockHeader* new_header(SIZE_T bytes) {
    auto& pool = free_headers();
    BlockHeader* block = nullptr;
    if (!pool.empty()) {
        block = pool.back();
        pool.pop_back();
    } else {
        block = new (std::nothrow) BlockHeader{};
        if (block == nullptr) return nullptr;
    }
    *block = BlockHeader{kLiveMagic, 0, false, bytes, nullptr};
    return block;
}

BlockHeader* live_block(HGLOBAL handle) {
    auto* block = static_cast<BlockHeader*>(handle);
    if (block == nullptr || block->magic != kLiveMagic) return nullptr;
    return block;
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = new_header(bytes);
    if (block == nullptr) return nullptr;
    // One byte at least, so that an empty block still has an address to lock.
    block->data = static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : bytes));
    if (block->data == nullptr) {
        block->magic = kFreedMagic;
        free_headers().push_back(block);
        return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) != 0) std::memset(block->data, 0, bytes == 0 ? 1 : bytes);
    return block;
}

LPVOID GlobalLock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr || block->discarded) return nullptr;
    if (block->lock_count < GMEM_LOCKCOUNT) ++block->lock_count;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr || block->lock_count == 0) return 0;
    --block->lock_count;
    return block->lock_count != 0 ? 1 : 0;
}

UINT GlobalFlags(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr) return GMEM_INVALID_HANDLE;
    return (block->lock_count & GMEM_LOCKCOUNT) | (block->discarded ? GMEM_DISCARDED : 0u);
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr) return nullptr;
    if (bytes == 0 && (flags & GMEM_MOVEABLE) != 0) {
        // Discarding: a locked block cannot be discarded.
        if (block->lock_count != 0) return nullptr;
        std::free(block->data);
        block->data = nullptr;
        block->size = 0;
        block->discarded = true;
        return block;
    }
    void* grown = std::realloc(block->data, bytes == 0 ? 1 : bytes);
    if (grown == nullptr) return nullptr;
    block->data = static_cast<unsigned char*>(grown);
    if ((flags & GMEM_ZEROINIT) != 0 && bytes > block->size) {
        std::memset(block->data + block->size, 0, bytes - block->size);
    }
    block->size = bytes;
    block->discarded = false;
    return block;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr || block->discarded) return 0;
    return block->size;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    BlockHeader* block = live_block(handle);
    if (block == nullptr) return handle;
    std::free(block->data);
    *block = BlockHeader{kFreedMagic, 0, true, 0, nullptr};
    free_headers().push_back(block);
    return nullptr;
}

}  // extern "C"
