/*
 * Resolves return addresses to location ids, writing a location to the builder when an address is
 * first seen and answering from locations_ after that. The constructor adds the mappings first,
 * because locations refer to them by id.
 */
#include "profiling/location_writer.h"

#include <algorithm>

namespace profiling {

LocationWriter::LocationWriter(ProfileBuilder& builder, Symbols& symbols,
                               std::vector<ProcessMapping> mappings)
    : builder_(builder), symbols_(symbols), mappings_(std::move(mappings)) {
  for (const ProcessMapping& m : mappings_) {
    Mapping mapping{.memory_start = m.start,
                    .memory_limit = m.limit,
                    .file_offset = m.offset,
                    .filename = m.path,
                    .build_id = m.build_id,
                    .has_functions = true};
    // Kept parallel to mappings_: index i in one belongs to index i in the other.
    mapping_ids_.push_back(builder_.AddMapping(mapping));
  }
}

const LocationWriter::Location& LocationWriter::LocationOf(uintptr_t return_address) {
  if (auto it = locations_.find(return_address); it != locations_.end()) return it->second;
  // The call instruction sits just before the return address.
  uint64_t pc = return_address > 0 ? return_address - 1 : 0;
  // Stays 0, which the builder leaves out, when no mapping contains pc.
  uint64_t mapping_id = 0;
  for (size_t i = 0; i < mappings_.size(); ++i) {
    if (pc >= mappings_[i].start && pc < mappings_[i].limit) {
      mapping_id = mapping_ids_[i];
      break;
    }
  }
  std::vector<Frame> frames = symbols_.Frames(pc);
  std::vector<Line> lines;
  lines.reserve(frames.size());
  for (const Frame& f : frames) {
    lines.push_back({f.function, f.system_name, f.file, f.line, f.start_line});
  }
  bool allocator = !frames.empty() && IsAllocatorFrame(frames.front().function);
  uint64_t id = builder_.AddLocation(pc, mapping_id, lines);
  // References to unordered_map elements survive rehashing, so the result stays valid as more
  // addresses are added.
  return locations_.emplace(return_address, Location{id, allocator}).first->second;
}

std::vector<uint64_t> LocationWriter::Stack(std::span<const uintptr_t> stack, bool trim_allocator) {
  std::vector<uint64_t> ids;
  ids.reserve(stack.size());
  size_t first = 0;
  // Trimmed addresses still get a location in the message, because the allocator test goes through
  // LocationOf.
  if (trim_allocator) {
    while (first < stack.size() && LocationOf(stack[first]).allocator) ++first;
    // Two allocator frames and nothing else give first == 2, so the whole stack is kept.
    if (first == stack.size()) first = 0;
  }
  for (size_t i = first; i < stack.size(); ++i) ids.push_back(LocationOf(stack[i]).id);
  return ids;
}

}  // namespace profiling
