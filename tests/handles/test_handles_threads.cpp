// The handle calls from several threads at once: blocks shared by lockers
// stay intact while other threads allocate, resize, discard and free blocks
// of their own, and a lock racing the discard (and, in libwinmem, the free) of
// its block either locks the live block or fails.  The first two cases run
// against kernel32 (the Windows build, under Wine) and against libwinmem.
// Every loop is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "winmem.h"

namespace {

constexpr SIZE_T kBlockBytes = 64;

// Fills a block with one byte value; whether every byte still holds it.
void fill(HGLOBAL h, unsigned char value) {
    auto* p = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    std::memset(p, value, kBlockBytes);
    GlobalUnlock(h);
}

bool holds(const unsigned char* p, SIZE_T bytes, unsigned char value) {
    for (SIZE_T i = 0; i < bytes; ++i) {
        if (p[i] != value) return false;
    }
    return true;
}

// Joins on destruction, so that a failed ASSERT in the test body leaves no
// thread running.
struct Threads {
    std::vector<std::thread> list;
    ~Threads() {
        for (std::thread& t : list) t.join();
    }
};

TEST(HandlesThreads, SharedBlocksStayIntactWhileOthersAllocateAndFree) {
    constexpr int kShared = 4;
    constexpr int kLockers = 4;
    constexpr int kChurners = 3;
    constexpr int kLockRounds = 20000;
    constexpr int kChurnRounds = 3000;
    HGLOBAL shared[kShared];
    for (int i = 0; i < kShared; ++i) {
        shared[i] = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
        ASSERT_NE(shared[i], nullptr);
        fill(shared[i], static_cast<unsigned char>(0x10 + i));
    }
    std::atomic<int> lock_faults{0};
    std::atomic<int> churn_faults{0};
    {
        Threads threads;
        for (int t = 0; t < kLockers; ++t) {
            threads.list.emplace_back([&, t] {
                for (int r = 0; r < kLockRounds; ++r) {
                    const int i = (r + t) % kShared;
                    auto* p = static_cast<unsigned char*>(GlobalLock(shared[i]));
                    // Nested: a second lock of a locked block gives the same address.
                    auto* q = static_cast<unsigned char*>(GlobalLock(shared[i]));
                    const bool ok = p != nullptr && q == p && GlobalSize(shared[i]) == kBlockBytes &&
                                    (GlobalFlags(shared[i]) & GMEM_LOCKCOUNT) >= 2 &&
                                    holds(p, kBlockBytes, static_cast<unsigned char>(0x10 + i));
                    if (!ok) lock_faults.fetch_add(1);
                    // Other lockers may hold the block too: after the first
                    // unlock at least this thread's own lock remains.
                    if (GlobalUnlock(shared[i]) == 0) lock_faults.fetch_add(1);
                    GlobalUnlock(shared[i]);
                }
            });
        }
        for (int t = 0; t < kChurners; ++t) {
            threads.list.emplace_back([&, t] {
                const auto mark = static_cast<unsigned char>(0x80 + t);
                for (int r = 0; r < kChurnRounds; ++r) {
                    HGLOBAL own = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
                    if (own == nullptr) {
                        churn_faults.fetch_add(1);
                        continue;
                    }
                    auto* p = static_cast<unsigned char*>(GlobalLock(own));
                    if (p == nullptr) {
                        churn_faults.fetch_add(1);
                        GlobalFree(own);
                        continue;
                    }
                    std::memset(p, mark, kBlockBytes);
                    GlobalUnlock(own);
                    // Unlocked, the block may move as it grows; the content comes along.
                    HGLOBAL grown = GlobalReAlloc(own, 4 * kBlockBytes, GMEM_MOVEABLE);
                    if (grown != nullptr) own = grown;
                    p = static_cast<unsigned char*>(GlobalLock(own));
                    if (grown == nullptr || p == nullptr || GlobalSize(own) != 4 * kBlockBytes ||
                        !holds(p, kBlockBytes, mark)) {
                        churn_faults.fetch_add(1);
                    }
                    if (p != nullptr) GlobalUnlock(own);
                    if (r % 2 == 0 && GlobalReAlloc(own, 0, GMEM_MOVEABLE) != own) churn_faults.fetch_add(1);
                    if (GlobalFree(own) != nullptr) churn_faults.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(lock_faults.load(), 0);
    EXPECT_EQ(churn_faults.load(), 0);
    for (int i = 0; i < kShared; ++i) {
        SCOPED_TRACE(i);
        // Every lock was undone, and the content is the one written first.
        EXPECT_EQ(GlobalFlags(shared[i]) & GMEM_LOCKCOUNT, 0u);
        auto* p = static_cast<unsigned char*>(GlobalLock(shared[i]));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(holds(p, kBlockBytes, static_cast<unsigned char>(0x10 + i)));
        GlobalUnlock(shared[i]);
        EXPECT_EQ(GlobalFree(shared[i]), nullptr);
    }
}

// Threads that lock and unlock one block at once, so that their exchanges
// keep finding the count changed by another: every lock still gives the
// block (and, with its size, the block's size), every unlock still finds
// a lock to undo, and no count is lost.
TEST(HandlesThreads, LocksOfOneBlockFromManyThreadsAllSucceed) {
    constexpr int kLockers = 4;
    constexpr int kRounds = 50000;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
    ASSERT_NE(h, nullptr);
    auto* block = static_cast<unsigned char*>(GlobalLock(h));
    ASSERT_NE(block, nullptr);
    GlobalUnlock(h);
    std::atomic<int> faults{0};
    {
        Threads threads;
        for (int t = 0; t < kLockers; ++t) {
            threads.list.emplace_back([&] {
                for (int r = 0; r < kRounds; ++r) {
                    SIZE_T size = kBlockBytes;
                    void* p = r % 2 == 0 ? GlobalLock(h) : GlobalLockWithSize(h, &size);
                    if (p != block || size != kBlockBytes) faults.fetch_add(1);
                    // At least this thread's lock is held until it is undone.
                    if ((GlobalFlags(h) & GMEM_LOCKCOUNT) == 0) faults.fetch_add(1);
                    if (p != nullptr) GlobalUnlock(h);
                }
            });
        }
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

// One thread locks and unlocks a block as often as it can while another
// discards and revives it: a discard fails exactly while the block is
// locked, so every lock either gives the live block (of its full size, not
// discarded, writable: ASan sees a write to freed memory) or null.  A lock
// that gives the size with it gives that of the block it locked.
TEST(HandlesThreads, LockRacingDiscardLocksTheLiveBlockOrFails) {
    constexpr int kRounds = 200;
    constexpr int kDiscards = 50;
    for (int round = 0; round < kRounds; ++round) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
        ASSERT_NE(h, nullptr);
        std::atomic<bool> done{false};
        std::atomic<int> faults{0};
        {
            Threads threads;
            threads.list.emplace_back([&] {
                // Bounded: at most this many tries, whether or not the discards end.
                for (int i = 0; i < 20000 && !done.load(); ++i) {
                    // Every other lock gives its size with it.
                    SIZE_T size = kBlockBytes;
                    auto* p = static_cast<unsigned char*>(i % 2 == 0 ? GlobalLock(h) : GlobalLockWithSize(h, &size));
                    if (p == nullptr) continue;
                    std::memset(p, 0x3C, kBlockBytes);
                    if (size != kBlockBytes || GlobalSize(h) != kBlockBytes || (GlobalFlags(h) & GMEM_DISCARDED) != 0) {
                        faults.fetch_add(1);
                    }
                    GlobalUnlock(h);
                }
            });
            threads.list.emplace_back([&] {
                for (int i = 0; i < kDiscards; ++i) {
                    if (GlobalReAlloc(h, 0, GMEM_MOVEABLE) == nullptr) continue;  // locked just now
                    if ((GlobalFlags(h) & GMEM_DISCARDED) == 0 || GlobalSize(h) != 0) faults.fetch_add(1);
                    if (GlobalReAlloc(h, kBlockBytes, GMEM_MOVEABLE) != h) faults.fetch_add(1);
                }
                done.store(true);
            });
        }
        EXPECT_EQ(faults.load(), 0) << "round " << round;
        EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}

#if !defined(_WIN32)
// libwinmem's own promise, beyond kernel32: threads that lock and unlock a
// handle while it is freed and its slot taken by a new block never reach the
// new block.  Locks and unlocks that lost the race fail; the new block's
// lock count is untouched.  (The lockers do not touch the memory: a lock
// that won the race may see its block freed under it, as with kernel32.)
TEST(HandlesThreads, LockRacingFreeNeverReachesTheNextBlock) {
    constexpr int kRounds = 300;
    constexpr int kLockers = 3;
    for (int round = 0; round < kRounds; ++round) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);
        ASSERT_NE(h, nullptr);
        std::atomic<int> started{0};
        std::atomic<bool> freed{false};
        std::atomic<int> faults{0};
        HGLOBAL next = nullptr;
        {
            Threads threads;
            for (int t = 0; t < kLockers; ++t) {
                threads.list.emplace_back([&] {
                    started.fetch_add(1);
                    for (int i = 0; i < 20000; ++i) {
                        if (GlobalLock(h) == nullptr) break;  // freed
                        GlobalUnlock(h);
                    }
                    // Once freed, the handle stays refused.
                    while (!freed.load()) std::this_thread::yield();
                    if (GlobalLock(h) != nullptr) faults.fetch_add(1);
                    if (GlobalUnlock(h) != 0) faults.fetch_add(1);
                    if (GlobalFlags(h) != GMEM_INVALID_HANDLE) faults.fetch_add(1);
                });
            }
            while (started.load() < kLockers) std::this_thread::yield();
            EXPECT_EQ(GlobalFree(h), nullptr);
            next = GlobalAlloc(GMEM_MOVEABLE, kBlockBytes);  // most likely the same slot
            // Locked once, so that a stale unlock reaching it would show.
            EXPECT_NE(next == nullptr ? nullptr : GlobalLock(next), nullptr);
            freed.store(true);
            ASSERT_NE(next, nullptr);
            EXPECT_NE(next, h);
        }
        EXPECT_EQ(faults.load(), 0) << "round " << round;
        EXPECT_EQ(GlobalFlags(next), 1u) << "round " << round;  // its one lock, not discarded
        EXPECT_EQ(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalUnlock(next), 0);
        EXPECT_EQ(GlobalFree(next), nullptr);
    }
}
#endif

}  // namespace
