// libwinmem: global memory handles for Linux hosts and plug-ins.
//
// A handle is not an address: it encodes the number of a slot in the table
// of blocks and the slot's generation.  Every call looks the handle up in
// the table, so a value that was never a handle (a small integer, garbage)
// is refused without being dereferenced, and a freed handle stays refused
// after its slot holds a new block, since the slot's generation has moved
// on.  A slot whose generation has run through all 2^32 values is retired
// instead of handed out again, so that no freed handle ever names a live
// block: the generation never wraps back to one a handle already had.
//
// Threads.  GlobalLock, GlobalUnlock, GlobalSize and GlobalFlags of a live
// block take no mutex; GlobalAlloc, GlobalReAlloc and GlobalFree do, so that
// at most one thread at a time changes a slot's block.  What makes the
// lock-free readers safe against them:
//   - The table is a fixed array of chunks that are allocated once and never
//     move nor go away, so finding a slot reads no memory that may be freed.
//   - Each slot keeps its generation, live/discarded/busy bits, a change
//     number and the lock count in one atomic word.  GlobalLock raises the
//     lock count by a compare-exchange of the whole word, so the lock takes
//     effect only if the slot is, at that instant, the same live undiscarded
//     block the handle names.
//   - A writer changes the word (generation, discarded bit, or busy bit and
//     change number) before it touches the block's address or size, and
//     stores those with release.  A reader that read the new address
//     therefore fails its compare-exchange (GlobalLock) or its second look at
//     the word (GlobalSize) and tries again: the address returned by
//     GlobalLock and the size returned by GlobalSize are always those of the
//     live block at the instant the call took effect.  GlobalLockWithSize
//     reads the size beside the address, before the same exchange, so the
//     two belong to the block it locked.  Discarding checks the
//     lock count in the same compare-exchange that sets the discarded bit, so
//     a GlobalLock racing it either locks the block (and the discard fails)
//     or returns null.
//   - While GlobalReAlloc moves a block the word carries the busy bit; a
//     GlobalLock or GlobalSize that sees it waits on the mutex, which the
//     writer holds until the bit is clear again.  Each move also advances
//     the change number, so a GlobalLock that read the address before a move
//     cannot match the word after it (unless 2^21 moves of that one block
//     fell between two of its instructions, when the change number wraps).
// The readers never read the block's memory, only its address and size.
#include "winmem.h"
#include "winmem_testing.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The word of a slot: generation (32) | change number (21) | busy | discarded
// | live | lock count (8).
constexpr std::uint64_t kCountMask = 0xFF;
constexpr std::uint64_t kLive = std::uint64_t{1} << 8;
constexpr std::uint64_t kDiscarded = std::uint64_t{1} << 9;
constexpr std::uint64_t kBusy = std::uint64_t{1} << 10;
constexpr unsigned kChangeShift = 11;
constexpr std::uint64_t kChangeMask = ((std::uint64_t{1} << 21) - 1) << kChangeShift;
constexpr unsigned kGenerationShift = 32;

static_assert(GMEM_LOCKCOUNT == kCountMask, "the lock count fills the low byte");

std::uint32_t generation_of(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> kGenerationShift);
}

// The word with its change number one further (wrapping within its bits).
std::uint64_t next_change(std::uint64_t word) {
    const std::uint64_t change = ((word & kChangeMask) + (std::uint64_t{1} << kChangeShift)) & kChangeMask;
    return (word & ~kChangeMask) | change;
}

// The address and size are atomics only so that a reader may load them
// while a writer stores them; the word says whether what was read holds.
struct alignas(64) Slot {
    std::atomic<std::uint64_t> word{0};  // generation 0, not live
    std::atomic<unsigned char*> data{nullptr};
    std::atomic<SIZE_T> size{0};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the slot word needs lock-free 64-bit atomics");

// Handle bits: generation (32) | slot number + 1 (28) | tag (4).
constexpr std::uintptr_t kTag = 0xA;
constexpr std::uintptr_t kSlotLimit = std::uintptr_t{1} << 28;

// Chunk k holds kFirstChunk << k slots, so that chunks 0..k hold
// kFirstChunk * (2^(k+1) - 1): 19 chunks cover every slot number.
constexpr std::size_t kFirstChunkBits = 10;
constexpr std::size_t kFirstChunk = std::size_t{1} << kFirstChunkBits;
constexpr std::size_t kChunkCount = 19;
static_assert((kFirstChunk << kChunkCount) - kFirstChunk >= kSlotLimit, "the chunks cover every slot");

// Never freed: a reader may hold a slot's address at any time, and the
// table outlives every static of a host that frees blocks at exit.
constinit std::atomic<Slot*> g_chunks[kChunkCount] = {};

std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
}

// What only GlobalAlloc and GlobalFree touch, under the mutex.
struct FreeList {
    std::size_t used = 0;  // slots handed out so far
    std::vector<std::size_t> free_slots;
};

FreeList& free_list() {
    static auto* f = new FreeList;
    return *f;
}

struct Place {
    std::size_t chunk;
    std::size_t index;
};

Place place_of(std::size_t slot) {
    const std::size_t m = slot + kFirstChunk;
    const std::size_t chunk = static_cast<std::size_t>(std::bit_width(m)) - 1 - kFirstChunkBits;
    return {chunk, m - (kFirstChunk << chunk)};
}

// The slot of a number handed out before; its chunk exists.
Slot& slot_at(std::size_t slot) {
    const Place p = place_of(slot);
    return g_chunks[p.chunk].load(std::memory_order_acquire)[p.index];
}

// A new slot (a fresh number or a freed one); null when none is left.
// Under the mutex.
Slot* take_slot(std::size_t& number) {
    FreeList& f = free_list();
    if (!f.free_slots.empty()) {
        number = f.free_slots.back();
        f.free_slots.pop_back();
        return &slot_at(number);
    }
    if (f.used + 1 >= kSlotLimit) return nullptr;
    const Place p = place_of(f.used);
    Slot* chunk = g_chunks[p.chunk].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = new (std::nothrow) Slot[kFirstChunk << p.chunk];
        if (chunk == nullptr) return nullptr;
        g_chunks[p.chunk].store(chunk, std::memory_order_release);
    }
    number = f.used++;
    return &chunk[p.index];
}

// Each block starts on a cache line of its own and fills whole lines, so
// that no two blocks share a line: threads that write different blocks (the
// devices a host evaluates on several threads) then pass no line between
// their cores.  Null when out of memory, or for a size no padding can hold.
constexpr std::size_t kLine = 64;

unsigned char* allocate_block(std::size_t bytes) {
    if (bytes > SIZE_MAX - kLine) return nullptr;
    const std::size_t padded = (std::max<std::size_t>(bytes, 1) + kLine - 1) / kLine * kLine;
    return static_cast<unsigned char*>(std::aligned_alloc(kLine, padded));
}

// The block moved to `bytes` bytes, its first `kept` bytes kept; null (and
// the old block left as it was) when out of memory.  A discarded block has
// no memory (old is null) and keeps nothing.
unsigned char* reallocate_block(unsigned char* old, std::size_t kept, std::size_t bytes) {
    unsigned char* moved = allocate_block(bytes);
    if (moved == nullptr) return nullptr;
    if (old != nullptr) std::memcpy(moved, old, std::min(kept, bytes));
    std::free(old);
    return moved;
}

HGLOBAL make_handle(std::size_t slot, std::uint32_t generation) {
    const std::uintptr_t value = (static_cast<std::uintptr_t>(generation) << 32) |
                                 ((static_cast<std::uintptr_t>(slot) + 1) << 4) | kTag;
    return reinterpret_cast<HGLOBAL>(value);
}

// The number of the slot a handle names; only for a value slot_of accepted.
std::size_t slot_number(HGLOBAL handle) {
    return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(handle) >> 4) & (kSlotLimit - 1)) - 1);
}

// The slot a handle points into, and the generation it names; null when the
// value cannot be a handle or names a slot never handed out.  Whether the
// block is live is for the caller to see in the slot's word.
Slot* slot_of(HGLOBAL handle, std::uint32_t& generation) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & 0xF) != kTag) return nullptr;
    const std::uintptr_t number = (value >> 4) & (kSlotLimit - 1);
    if (number == 0) return nullptr;
    const Place p = place_of(number - 1);
    Slot* chunk = g_chunks[p.chunk].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    generation = static_cast<std::uint32_t>(value >> 32);
    return &chunk[p.index];
}

// Whether a slot's word is the live block of that generation.
bool names(std::uint64_t word, std::uint32_t generation) {
    return (word & kLive) != 0 && generation_of(word) == generation;
}

// The slot of a live handle, with its word as loaded; null when the handle
// names no live block.
Slot* live_slot(HGLOBAL handle, std::uint64_t& word) {
    std::uint32_t generation = 0;
    Slot* slot = slot_of(handle, generation);
    if (slot == nullptr) return nullptr;
    word = slot->word.load(std::memory_order_acquire);
    return names(word, generation) ? slot : nullptr;
}

// A reader met a block being moved: the writer holds the mutex until it is
// done, so taking the mutex waits for it.
void wait_for_writer() {
    std::lock_guard<std::mutex> guard(table_mutex());
}

enum class LockTry { Locked, Refused, Busy, Changed };

// One try of GlobalLock at `word`, the slot's word as last seen: Locked
// with the block's address and size, Refused when the word names no live
// undiscarded block of `generation`, Busy while a writer moves the block,
// Changed when the exchange found another word (then in `word`).
LockTry try_lock(Slot* slot, std::uint32_t generation, std::uint64_t& word, unsigned char*& data, SIZE_T& size) {
    if (!names(word, generation) || (word & kDiscarded) != 0) return LockTry::Refused;
    if ((word & kBusy) != 0) return LockTry::Busy;
    data = slot->data.load(std::memory_order_relaxed);
    size = slot->size.load(std::memory_order_relaxed);
    // Orders the loads of the address and the size before the
    // compare-exchange: had a writer already stored new ones, the exchange
    // sees its word.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The count stays at its top once there; the exchange still checks that
    // the word did not change.
    const std::uint64_t locked = (word & kCountMask) < GMEM_LOCKCOUNT ? word + 1 : word;
    return slot->word.compare_exchange_weak(word, locked, std::memory_order_acq_rel, std::memory_order_acquire)
               ? LockTry::Locked
               : LockTry::Changed;
}

// Tries from `word` until one locks or refuses.  Out of line, so that the
// first try, which nearly always locks, runs without the frame of the call
// that waits for the writer.
[[gnu::noinline]] LPVOID lock_from(Slot* slot, std::uint32_t generation, std::uint64_t word, SIZE_T& bytes) {
    unsigned char* data = nullptr;
    SIZE_T size = 0;
    for (;;) {
        switch (try_lock(slot, generation, word, data, size)) {
            case LockTry::Locked:
                bytes = size;
                return data;
            case LockTry::Refused:
                return nullptr;
            case LockTry::Busy:
                wait_for_writer();
                word = slot->word.load(std::memory_order_acquire);
                break;
            case LockTry::Changed:
                break;
        }
    }
}

// GlobalLock, with the size of the block it locked in `bytes` (0 when it
// fails).
LPVOID lock_block(HGLOBAL handle, SIZE_T& bytes) {
    bytes = 0;
    std::uint32_t generation = 0;
    Slot* slot = slot_of(handle, generation);
    if (slot == nullptr) return nullptr;
    std::uint64_t word = slot->word.load(std::memory_order_acquire);
    unsigned char* data = nullptr;
    SIZE_T size = 0;
    if (try_lock(slot, generation, word, data, size) == LockTry::Locked) {
        bytes = size;
        return data;
    }
    // A refusal is found again at the same word.
    return lock_from(slot, generation, word, bytes);
}

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    std::lock_guard<std::mutex> guard(table_mutex());
    // One byte at least, so that an empty block still has an address to lock.
    unsigned char* data = allocate_block(bytes);
    if (data == nullptr) return nullptr;
    if ((flags & GMEM_ZEROINIT) != 0) std::memset(data, 0, bytes == 0 ? 1 : bytes);
    std::size_t number = 0;
    Slot* slot = take_slot(number);
    if (slot == nullptr) {
        std::free(data);
        return nullptr;
    }
    // A slot that is not live: no reader changes its word, and none uses its
    // address or size until the word says live.
    const std::uint64_t word = slot->word.load(std::memory_order_relaxed);
    slot->data.store(data, std::memory_order_relaxed);
    slot->size.store(bytes, std::memory_order_relaxed);
    slot->word.store((word & ~(kCountMask | kDiscarded | kBusy)) | kLive, std::memory_order_release);
    return make_handle(number, generation_of(word));
}

LPVOID GlobalLock(HGLOBAL handle) {
    SIZE_T bytes = 0;
    return lock_block(handle, bytes);
}

LPVOID GlobalLockWithSize(HGLOBAL handle, SIZE_T* bytes) { return lock_block(handle, *bytes); }

BOOL GlobalUnlock(HGLOBAL handle) {
    std::uint32_t generation = 0;
    Slot* slot = slot_of(handle, generation);
    if (slot == nullptr) return 0;
    std::uint64_t word = slot->word.load(std::memory_order_acquire);
    for (;;) {
        if (!names(word, generation) || (word & kCountMask) == 0) return 0;
        if (slot->word.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
            return ((word - 1) & kCountMask) != 0 ? 1 : 0;
        }
    }
}

UINT GlobalFlags(HGLOBAL handle) {
    std::uint32_t generation = 0;
    Slot* slot = slot_of(handle, generation);
    if (slot == nullptr) return GMEM_INVALID_HANDLE;
    const std::uint64_t word = slot->word.load(std::memory_order_acquire);
    if (!names(word, generation)) return GMEM_INVALID_HANDLE;
    return static_cast<UINT>(word & kCountMask) | ((word & kDiscarded) != 0 ? GMEM_DISCARDED : 0u);
}

HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags) {
    std::lock_guard<std::mutex> guard(table_mutex());
    std::uint64_t word = 0;
    Slot* slot = live_slot(handle, word);
    if (slot == nullptr) return nullptr;
    const bool moveable = (flags & GMEM_MOVEABLE) != 0;
    if (bytes == 0 && moveable) {
        // Discarding: a locked block cannot be discarded.  The count is
        // checked by the exchange that sets the bit, so no lock slips in.
        do {
            if ((word & kCountMask) != 0) return nullptr;
        } while (!slot->word.compare_exchange_weak(word, next_change(word | kDiscarded),
                                                   std::memory_order_acq_rel, std::memory_order_acquire));
        unsigned char* old = slot->data.load(std::memory_order_relaxed);
        slot->data.store(nullptr, std::memory_order_release);
        slot->size.store(0, std::memory_order_release);
        std::free(old);
        return handle;
    }
    // A locked block keeps its address unless the caller allows a move; it
    // cannot grow in place here, so growing it fails.  Only this thread
    // changes the size, but locks come and go: the count is checked by the
    // exchange that sets the busy bit, after which no lock is taken.
    const SIZE_T old_size = slot->size.load(std::memory_order_relaxed);
    do {
        if ((word & kCountMask) != 0 && !moveable && bytes > old_size) return nullptr;
    } while (!slot->word.compare_exchange_weak(word, next_change(word | kBusy), std::memory_order_acq_rel,
                                               std::memory_order_acquire));
    unsigned char* old = slot->data.load(std::memory_order_relaxed);
    // A locked block that may not move shrinks where it is: it keeps its
    // memory and only its size changes (a reallocation moves it, and the
    // lockers' pointers would dangle).
    const bool stays = (word & kCountMask) != 0 && !moveable;
    unsigned char* grown = stays ? old : reallocate_block(old, old_size, bytes);
    std::uint64_t clear_bits = kBusy;
    if (grown != nullptr) {
        if ((flags & GMEM_ZEROINIT) != 0 && bytes > old_size) std::memset(grown + old_size, 0, bytes - old_size);
        slot->data.store(grown, std::memory_order_release);
        slot->size.store(bytes, std::memory_order_release);
        clear_bits |= kDiscarded;
    }
    // Unlocks may still lower the count meanwhile: clear the bits in place.
    slot->word.fetch_and(~clear_bits, std::memory_order_release);
    return grown != nullptr ? handle : nullptr;
}

SIZE_T GlobalSize(HGLOBAL handle) {
    std::uint32_t generation = 0;
    Slot* slot = slot_of(handle, generation);
    if (slot == nullptr) return 0;
    for (;;) {
        const std::uint64_t word = slot->word.load(std::memory_order_acquire);
        if (!names(word, generation) || (word & kDiscarded) != 0) return 0;
        if ((word & kBusy) != 0) {
            wait_for_writer();
            continue;
        }
        const SIZE_T size = slot->size.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        // The size holds if nothing but the lock count changed meanwhile.
        const std::uint64_t again = slot->word.load(std::memory_order_relaxed);
        if (((again ^ word) & ~kCountMask) == 0) return size;
    }
}

HGLOBAL GlobalFree(HGLOBAL handle) {
    std::lock_guard<std::mutex> guard(table_mutex());
    std::uint64_t word = 0;
    Slot* slot = live_slot(handle, word);
    if (slot == nullptr) return handle;
    const std::uint32_t generation = generation_of(word);
    // The next generation, not live, no locks: from this exchange on no call
    // with the handle reaches the block, and a lock racing it has either
    // taken effect before it or fails.
    const std::uint64_t freed = (static_cast<std::uint64_t>(generation + 1) << kGenerationShift) |
                                (word & kChangeMask);
    while (!slot->word.compare_exchange_weak(word, freed, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    unsigned char* old = slot->data.load(std::memory_order_relaxed);
    slot->data.store(nullptr, std::memory_order_release);
    slot->size.store(0, std::memory_order_release);
    std::free(old);
    if (generation + 1 == 0) return nullptr;  // the last generation: the slot retires
    FreeList& f = free_list();
    f.free_slots.push_back(slot_number(handle));
    return nullptr;
}

HGLOBAL WinmemSetGenerationForTesting(HGLOBAL handle, std::uint32_t generation) {
    std::lock_guard<std::mutex> guard(table_mutex());
    std::uint64_t word = 0;
    Slot* slot = live_slot(handle, word);
    if (slot == nullptr) return nullptr;
    // Locks and unlocks may change the count meanwhile: it is kept.
    const std::uint64_t below_generation = (std::uint64_t{1} << kGenerationShift) - 1;
    while (!slot->word.compare_exchange_weak(
        word, (static_cast<std::uint64_t>(generation) << kGenerationShift) | (word & below_generation),
        std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    return make_handle(slot_number(handle), generation);
}

}  // extern "C"
