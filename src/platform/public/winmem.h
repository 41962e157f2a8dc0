// Global memory handles, the block type through which host and plug-in
// exchange every memory block.
//
// On Windows these are kernel32's own functions.  On Linux, libwinmem
// provides the same calls under the same names, with the same flag values and
// meaning, so that host, plug-in and tests share one code path and one lock
// count per block.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#else
#  include <cstddef>
#  include <cstdint>

#  if defined(WINMEM_BUILD)
#    define WINMEM_API __attribute__((visibility("default")))
#  else
#    define WINMEM_API
#  endif

using HGLOBAL = void*;
using UINT = unsigned int;
using SIZE_T = std::size_t;
using BOOL = int;
using LPVOID = void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
inline constexpr UINT GMEM_DISCARDED = 0x4000;
inline constexpr UINT GMEM_INVALID_HANDLE = 0x8000;

extern "C" {
// Allocates a block of `bytes` bytes; null when out of memory.
WINMEM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Raises the lock count and returns the block's address; null for a
// discarded block and for any value that is not a live handle of this
// library (null, freed, never allocated).
WINMEM_API LPVOID GlobalLock(HGLOBAL handle);
// Lowers the lock count; nonzero while the block stays locked.
WINMEM_API BOOL GlobalUnlock(HGLOBAL handle);
// Lock count in the low byte, GMEM_DISCARDED for a discarded block,
// GMEM_INVALID_HANDLE for a handle that is not a live block.
WINMEM_API UINT GlobalFlags(HGLOBAL handle);
// With bytes == 0 and GMEM_MOVEABLE, discards the block (the handle stays
// valid, locks fail); otherwise resizes it, keeping its content.  Growing a
// locked block without GMEM_MOVEABLE fails (null), as the block would move.
WINMEM_API HGLOBAL GlobalReAlloc(HGLOBAL handle, SIZE_T bytes, UINT flags);
// Size in bytes; 0 for a discarded or invalid handle.
WINMEM_API SIZE_T GlobalSize(HGLOBAL handle);
// Frees the block; null on success, the handle itself on failure.
WINMEM_API HGLOBAL GlobalFree(HGLOBAL handle);
// Not a kernel32 call: GlobalLock, and in `bytes` the block's size at the
// instant the lock took effect (0 when the lock fails), in one look at the
// block.
WINMEM_API LPVOID GlobalLockWithSize(HGLOBAL handle, SIZE_T* bytes);
}
#endif

#if defined(_WIN32)
// kernel32 has no such call: the lock, then the size of the locked block.
inline LPVOID GlobalLockWithSize(HGLOBAL handle, SIZE_T* bytes) {
    LPVOID data = GlobalLock(handle);
    *bytes = data != nullptr ? GlobalSize(handle) : 0;
    return data;
}
#endif
