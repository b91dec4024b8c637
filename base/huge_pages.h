// Large fresh buffers backed by huge pages where the system allows it: a buffer of hundreds of
// megabytes then takes one fault per 2 MiB instead of one per 4 KiB as it is first written.
#pragma once

#include <cstddef>

namespace base {

// Buffers from this size on are worth the advice; smaller ones come from the allocator's heaps.
inline constexpr size_t kHugePageBufferBytes = size_t{32} << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size). Only advice: where
// the system has no transparent huge pages the buffer keeps its ordinary pages. Call it before
// the pages are first written; pages already touched stay as they are.
void AdviseHugePages(const void* data, size_t size);

// Maps the pages of [data, data + size) at once, as writing would, in one call instead of one
// fault per page. Only an optimisation: a kernel without it leaves the faults to the writes.
void Prefault(const void* data, size_t size);

}  // namespace base
