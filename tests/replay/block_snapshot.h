// What a block handle holds right now, as the recorder and the replayer both
// look at blocks: its kind, lock count and bytes, leaving the lock count as
// it was.  The handle layer itself refuses a value that is not one of its
// handles, so any handle value can be looked at.
#pragma once

#include <cstdint>

#include "call_record.h"
#include "winmem.h"

namespace callrec {

// `address` receives where the block's bytes live, to tell a new block behind
// a reused handle from the old one.
inline Block snapshot(HGLOBAL handle, const void** address = nullptr) {
    Block b;
    b.raw = reinterpret_cast<std::uintptr_t>(handle);
    if (handle == nullptr) return b;
    const UINT flags = GlobalFlags(handle);
    b.locks = static_cast<std::uint8_t>(flags & GMEM_LOCKCOUNT);
    // A freed, discarded or foreign handle: any lock of it fails.
    const auto* data = (flags & (GMEM_INVALID_HANDLE | GMEM_DISCARDED)) != 0
                           ? nullptr
                           : static_cast<const std::uint8_t*>(GlobalLock(handle));
    if (data == nullptr) {
        b.kind = Kind::Dead;
        return b;
    }
    b.kind = Kind::Live;
    b.bytes.assign(data, data + GlobalSize(handle));
    // At the highest count a lock does not count up, so it must not be undone.
    if (b.locks != GMEM_LOCKCOUNT) GlobalUnlock(handle);
    if (address != nullptr) *address = data;
    return b;
}

}  // namespace callrec
