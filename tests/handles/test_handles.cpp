// The global memory handles where Windows defines the result: these cases
// run against kernel32 (the Windows build, under Wine) and against
// libwinmem, and expect the same of both.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "winmem.h"
#if !defined(_WIN32)
#  include "winmem_testing.h"
#endif

namespace {

// Values that no allocation returned.
HGLOBAL not_a_handle(std::uintptr_t value) { return reinterpret_cast<HGLOBAL>(value); }

TEST(Handles, ValuesThatAreNoHandleAreRefused) {
    const std::uintptr_t values[] = {0x1, 0x3, 0x7, 0x12345678, 0x10};
    for (std::uintptr_t v : values) {
        SCOPED_TRACE(v);
        HGLOBAL h = not_a_handle(v);
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalSize(h), 0u);
    }
}

TEST(Handles, GrowingALockedBlockWithoutMoveableFailsAndKeepsIt) {
    struct Case {
        UINT alloc_flags;
        SIZE_T to;
        UINT realloc_flags;
        bool succeeds;
    };
    const Case cases[] = {
        {GMEM_MOVEABLE, 1 << 20, 0, false},            // grow locked, no move allowed
        {GMEM_MOVEABLE, 1 << 20, GMEM_MOVEABLE, true},  // grow locked, move allowed
        {GMEM_MOVEABLE, 16, 0, true},                   // shrink locked in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        HGLOBAL h = GlobalAlloc(c.alloc_flags, 64);
        ASSERT_NE(h, nullptr);
        auto* p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, 64);
        const HGLOBAL r = GlobalReAlloc(h, c.to, c.realloc_flags);
        EXPECT_EQ(r != nullptr, c.succeeds);
        if (!c.succeeds) {
            // The caller's pointer and the block stay as they were.
            EXPECT_EQ(GlobalSize(h), 64u);
            EXPECT_EQ(p[63], 0x5A);
            EXPECT_EQ(GlobalLock(h), p);
            GlobalUnlock(h);
        }
        const HGLOBAL live = r != nullptr ? r : h;
        if (c.succeeds && (c.realloc_flags & GMEM_MOVEABLE) == 0) {
            // Reallocated in place: the pointer the caller holds still
            // reaches the block, with its contents.
            EXPECT_EQ(GlobalLock(live), p);
            EXPECT_EQ(GlobalSize(live), c.to);
            EXPECT_EQ(p[c.to - 1], 0x5A);
            GlobalUnlock(live);
        }
        while (GlobalUnlock(live) != 0) {
        }
        EXPECT_EQ(GlobalFlags(live) & GMEM_LOCKCOUNT, 0u);
        EXPECT_EQ(GlobalFree(live), nullptr);
    }
}

// The lock with its size against the lock and the size asked for apart:
// blocks of several sizes, resized, discarded, and values that are no handle.
TEST(Handles, LockWithSizeGivesTheLockAndTheSizeOfTheLockedBlock) {
    struct Case {
        const char* what;
        SIZE_T bytes;
        SIZE_T resized;  // GlobalReAlloc to this size first, unless it is `bytes`
        UINT realloc_flags;
    };
    const Case cases[] = {
        {"one byte", 1, 1, 0},
        {"a descriptor", 64, 64, 0},
        {"a state block", 3400, 3400, 0},
        {"shrunk", 4096, 16, 0},
        {"grown", 16, 1 << 16, GMEM_MOVEABLE},
        {"discarded", 64, 0, GMEM_MOVEABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HGLOBAL h = GlobalAlloc(GHND, c.bytes);
        ASSERT_NE(h, nullptr);
        if (c.resized != c.bytes) {
            ASSERT_EQ(GlobalReAlloc(h, c.resized, c.realloc_flags), h);
        }
        SIZE_T size = 12345;
        void* p = GlobalLockWithSize(h, &size);
        void* again = GlobalLock(h);
        EXPECT_EQ(p, again);
        EXPECT_EQ(size, p != nullptr ? GlobalSize(h) : 0u);
        EXPECT_EQ(size, c.resized);
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, p != nullptr ? 2u : 0u);
        while (GlobalUnlock(h) != 0) {
        }
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
    for (std::uintptr_t v : {std::uintptr_t{0}, std::uintptr_t{0x3}, std::uintptr_t{0x12345678}}) {
        SIZE_T size = 12345;
        EXPECT_EQ(GlobalLockWithSize(not_a_handle(v), &size), nullptr) << v;
        EXPECT_EQ(size, 0u) << v;
    }
}

TEST(Handles, LockCountStaysAtItsTopFrom255Locks) {
    // The 256th lock still returns the block but no longer counts, so that
    // the count never runs into the flags above it; 255 unlocks undo it.
    HGLOBAL h = GlobalAlloc(GHND, 16);
    ASSERT_NE(h, nullptr);
    void* p = GlobalLock(h);
    ASSERT_NE(p, nullptr);
    for (int lock = 2; lock <= 256; ++lock) ASSERT_EQ(GlobalLock(h), p) << lock;
    EXPECT_EQ(GlobalFlags(h), GMEM_LOCKCOUNT);
    EXPECT_EQ(GlobalSize(h), 16u);
    int unlocks = 1;
    while (GlobalUnlock(h) != 0) ++unlocks;
    EXPECT_EQ(unlocks, 255);
    EXPECT_EQ(GlobalFlags(h), 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

#if !defined(_WIN32)
// libwinmem's own promise, beyond kernel32: a freed handle never reaches the
// block that takes its place.
TEST(Handles, StaleHandleNeverReachesANewBlock) {
    HGLOBAL first = GlobalAlloc(GHND, 32);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(GlobalFree(first), nullptr);
    HGLOBAL second = GlobalAlloc(GHND, 32);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(GlobalLock(first), nullptr);
    EXPECT_EQ(GlobalFlags(first), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalSize(first), 0u);
    EXPECT_EQ(GlobalFree(first), first);
    EXPECT_EQ(GlobalFlags(second) & GMEM_LOCKCOUNT, 0u);  // the stale calls left it alone
    EXPECT_NE(GlobalLock(second), nullptr);
    GlobalUnlock(second);
    GlobalFree(second);
}

// The same after a slot's generation has run through all its values: the
// slot at its last generation is freed, and a block allocated after it
// does not answer to the handle of the slot's generation 0.
TEST(Handles, StaleHandleStaysRefusedOnceTheGenerationsRunOut) {
    HGLOBAL first = WinmemSetGenerationForTesting(GlobalAlloc(GHND, 32), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(GlobalFree(first), nullptr);
    HGLOBAL last = WinmemSetGenerationForTesting(GlobalAlloc(GHND, 32), 0xFFFFFFFF);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(GlobalFree(last), nullptr);
    HGLOBAL next = GlobalAlloc(GHND, 32);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, first);
    EXPECT_NE(next, last);
    EXPECT_EQ(GlobalLock(first), nullptr);
    EXPECT_EQ(GlobalFlags(first), GMEM_INVALID_HANDLE);
    EXPECT_EQ(GlobalFlags(next) & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalFree(next), nullptr);
}

// libwinmem's blocks start on cache lines of their own, also after a move,
// and a size that no padding to whole lines can hold is refused, the block
// left as it was.
TEST(Handles, BlocksStartOnCacheLinesOfTheirOwn) {
    const auto on_a_line = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
    for (SIZE_T bytes : {SIZE_T{1}, SIZE_T{17}, SIZE_T{100}, SIZE_T{3400}}) {
        SCOPED_TRACE(bytes);
        HGLOBAL h = GlobalAlloc(GHND, bytes);
        ASSERT_NE(h, nullptr);
        auto* p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(on_a_line(p));
        p[bytes - 1] = 0x5A;
        GlobalUnlock(h);
        EXPECT_EQ(GlobalReAlloc(h, SIZE_MAX - 8, GMEM_MOVEABLE), nullptr);
        EXPECT_EQ(GlobalSize(h), bytes);
        ASSERT_EQ(GlobalReAlloc(h, 5000 + bytes, GMEM_MOVEABLE), h);
        p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(on_a_line(p));
        EXPECT_EQ(p[bytes - 1], 0x5A);
        GlobalUnlock(h);
        // Discarded (no memory), then given memory again.
        ASSERT_EQ(GlobalReAlloc(h, 0, GMEM_MOVEABLE), h);
        ASSERT_EQ(GlobalReAlloc(h, bytes, GMEM_MOVEABLE), h);
        p = static_cast<unsigned char*>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(on_a_line(p));
        EXPECT_EQ(GlobalSize(h), bytes);
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_MAX - 8), nullptr);
}
#endif

}  // namespace
