// The flatbuffer tables of the IPC metadata (Message with a Schema or RecordBatch header, and the
// file Footer), built with the flatbuffers table API by slot number.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <span>

#include "internal/arrowipc/writer.h"

namespace internal::arrowipc {

// The fixed-size structs of the metadata, laid out as the format stores them.
struct alignas(8) FieldNode {
  int64_t length;
  int64_t null_count;
};
struct alignas(8) BufferRef {
  int64_t offset;  // from the start of the message body
  int64_t length;
};
struct alignas(8) Block {
  int64_t offset;  // file offset of the message's continuation marker
  int32_t meta_data_length;
  int32_t padding = 0;
  int64_t body_length;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(BufferRef) == 16 && sizeof(Block) == 24);

// Whether the type id is one the writer knows (callers may hand in any value of the enum).
bool KnownType(TypeId type);

// Each call finishes `builder` (fresh) with one root table.
void FinishSchemaMessage(flatbuffers::FlatBufferBuilder& builder, const Schema& schema);
void FinishRecordBatchMessage(flatbuffers::FlatBufferBuilder& builder, int64_t rows,
                              std::span<const FieldNode> nodes, std::span<const BufferRef> buffers,
                              int64_t body_length);
void FinishFooter(flatbuffers::FlatBufferBuilder& builder, const Schema& schema,
                  std::span<const Block> record_batches);

}  // namespace internal::arrowipc
