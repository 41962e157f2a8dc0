// A call of libwinmem for its own tests, not for hosts: kernel32 has no such
// thing, and no host header declares it.
#pragma once

#include <cstdint>

#include "winmem.h"

extern "C" {
// Moves the live block of `handle` to the given generation of its slot, as
// if the slot had been allocated and freed that often, and returns the
// block's handle at that generation; null for a value that is no live
// handle.  `handle` is stale from then on.
WINMEM_API HGLOBAL WinmemSetGenerationForTesting(HGLOBAL handle, std::uint32_t generation);
}
