// Large buffers' pages mapped in, or handed back, in parts on several threads: for buffers of
// hundreds of megabytes, faulting pages in and clearing them, or unmapping them, costs more than
// the work done with them, and the parts go side by side. Only optimisations: where the kernel
// declines, the pages are faulted in by the writes, or freed with the buffer.
#pragma once

#include <cstddef>

namespace base {

// Maps in (and clears) the whole pages of [data, data + bytes), in parts of at least
// bytes_per_thread on up to max_threads threads.
void PopulatePages(void* data, size_t bytes, size_t bytes_per_thread, size_t max_threads);

// Hands the whole pages of [data, data + bytes) back to the system; they read as zeros if
// touched again. For a buffer about to be freed, so that freeing it unmaps nothing much.
void DiscardPages(void* data, size_t bytes, size_t bytes_per_thread, size_t max_threads);

}  // namespace base
