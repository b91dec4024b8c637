#include "pkg/memory_settings.h"

#include <malloc.h>

namespace pkg {

void SetMemorySettings() {
  constexpr int kOwnMappingBytes = 8 << 20;
  constexpr int kKeptAtTopBytes = 16 << 20;
  // Either call fails only for a value out of range; the defaults then stay.
  (void)mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kKeptAtTopBytes);
}

}  // namespace pkg
