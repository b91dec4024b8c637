// Turns call stacks into the locations, functions and mappings of one profile message,
// each address symbolised once per profile.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "profiling/pprof_builder.h"
#include "profiling/symbols.h"

namespace profiling {

class LocationWriter {
 public:
  // Adds the mappings to the builder.
  LocationWriter(ProfileBuilder& builder, Symbols& symbols, std::vector<ProcessMapping> mappings);

  // The location ids of a stack of return addresses, innermost first. With trim_allocator the
  // innermost allocator frames are left out, unless nothing else would remain.
  std::vector<uint64_t> Stack(std::span<const uintptr_t> stack, bool trim_allocator = false);

 private:
  struct Location {
    uint64_t id;
    bool allocator;
  };
  const Location& LocationOf(uintptr_t return_address);

  ProfileBuilder& builder_;
  Symbols& symbols_;
  std::vector<ProcessMapping> mappings_;
  std::vector<uint64_t> mapping_ids_;
  std::unordered_map<uintptr_t, Location> locations_;
};

}  // namespace profiling
