/*
 * Encodes Arrow's schema message, record batch message and file footer by writing FlatBuffers
 * tables slot by slot, without generated code. SchemaTable serves both the schema message and the
 * footer, so the two describe fields alike. FinishMessage wraps a schema or batch header in the
 * common envelope, while the footer is a root table of its own. FlatBuffers forbids nested
 * construction, so strings, vectors and child tables are completed before the table that refers to
 * them is started. Each public Finish function also finishes the builder, which therefore takes
 * one of them per buffer.
 */
#include "internal/arrowipc/ipc_metadata.h"

#include <vector>

namespace internal::arrowipc {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using TableRef = Offset<flatbuffers::Table>;

// The vtable entry of a table's k-th field.
constexpr flatbuffers::voffset_t Slot(int k) {
  // A vtable starts with two 16-bit sizes, its own and the table's, so field entries begin at byte
  // 4 and take 2 bytes each: Slot(0) is 4, Slot(3) is 10.
  return static_cast<flatbuffers::voffset_t>(4 + 2 * k);
}

// Versions are numbered from zero, so V5 is stored as 4.
constexpr int16_t kMetadataV5 = 4;

// These numbers are written into the message to tell readers which table the header is; they
// belong to the format and cannot be renumbered.
enum MessageHeader : uint8_t { kHeaderSchema = 1, kHeaderRecordBatch = 3 };

// Stored beside the type table in each field, so that readers know how to interpret that table.
enum TypeTag : uint8_t {
  kTagInt = 2,
  kTagFloatingPoint = 3,
  kTagBinary = 4,
  kTagUtf8 = 5,
  kTagBool = 6,
  kTagTimestamp = 10,
};

constexpr int16_t kPrecisionSingle = 1;
constexpr int16_t kPrecisionDouble = 2;
constexpr int16_t kTimeUnitNanosecond = 3;

// The builder aligns a struct vector's elements only when there are some; verifiers that check
// the element alignment of an empty vector still find it aligned this way.
template <class S>
Offset<flatbuffers::Vector<const S*>> StructVector(FlatBufferBuilder& b, std::span<const S> items) {
  if (items.empty()) b.Align(alignof(S));
  return b.CreateVectorOfStructs(items.data(), items.size());
}

// Gives the raw end offset of a table a type, so it can be put in vectors and offset slots.
TableRef EndTable(FlatBufferBuilder& b, flatbuffers::uoffset_t start) {
  return TableRef(b.EndTable(start));
}

// Absent (offset 0) when there are no pairs: readers treat a missing list as an empty one.
Offset<flatbuffers::Vector<TableRef>> KeyValues(FlatBufferBuilder& b,
                                                const std::vector<KeyValue>& pairs) {
  if (pairs.empty()) return 0;
  std::vector<TableRef> tables;
  tables.reserve(pairs.size());
  for (const KeyValue& kv : pairs) {
    // Both strings are written before StartTable, as the builder cannot create them inside an open
    // table. Passing the size keeps any zero bytes in the text.
    auto key = b.CreateString(kv.key.data(), kv.key.size());
    auto value = b.CreateString(kv.value.data(), kv.value.size());
    auto start = b.StartTable();
    b.AddOffset(Slot(0), key);
    b.AddOffset(Slot(1), value);
    tables.push_back(EndTable(b, start));
  }
  return b.CreateVector(tables);
}

TableRef IntType(FlatBufferBuilder& b, int32_t bit_width, bool is_signed) {
  auto start = b.StartTable();
  b.AddElement<int32_t>(Slot(0), bit_width, 0);
  // With the builder's default settings, a value equal to the given default is left out. An
  // unsigned type thus has no entry here, and readers take the absence as false.
  b.AddElement<uint8_t>(Slot(1), is_signed ? 1 : 0, 0);
  return EndTable(b, start);
}

// Serves types whose single setting is a 16-bit number in the first slot: the precision of floats
// and the unit of timestamps.
TableRef Int16Table(FlatBufferBuilder& b, int16_t slot0) {
  auto start = b.StartTable();
  b.AddElement<int16_t>(Slot(0), slot0, 0);
  return EndTable(b, start);
}

// Types without settings still need a table, because the union's tag must come with a value to
// point to.
TableRef EmptyTable(FlatBufferBuilder& b) { return EndTable(b, b.StartTable()); }

struct TypedTable {
  uint8_t tag;  // the Type union's member
  TableRef table;
};

// Tag and table are returned together because FieldTable stores them in separate slots, and they
// must agree. For example, kUInt16 gives kTagInt with a table of width 16 and no signed entry.
TypedTable TypeTable(FlatBufferBuilder& b, TypeId type) {
  switch (type) {
    case TypeId::kInt8:
      return {kTagInt, IntType(b, 8, true)};
    case TypeId::kInt16:
      return {kTagInt, IntType(b, 16, true)};
    case TypeId::kInt32:
      return {kTagInt, IntType(b, 32, true)};
    case TypeId::kInt64:
      return {kTagInt, IntType(b, 64, true)};
    case TypeId::kUInt8:
      return {kTagInt, IntType(b, 8, false)};
    case TypeId::kUInt16:
      return {kTagInt, IntType(b, 16, false)};
    case TypeId::kUInt32:
      return {kTagInt, IntType(b, 32, false)};
    case TypeId::kUInt64:
      return {kTagInt, IntType(b, 64, false)};
    case TypeId::kFloat32:
      return {kTagFloatingPoint, Int16Table(b, kPrecisionSingle)};
    case TypeId::kFloat64:
      return {kTagFloatingPoint, Int16Table(b, kPrecisionDouble)};
    case TypeId::kUtf8:
      return {kTagUtf8, EmptyTable(b)};
    case TypeId::kBinary:
      return {kTagBinary, EmptyTable(b)};
    case TypeId::kBool:
      return {kTagBool, EmptyTable(b)};
    case TypeId::kTimestampNanos:
      // No timezone entry: a zone-naive timestamp.
      return {kTagTimestamp, Int16Table(b, kTimeUnitNanosecond)};
  }
  // Reached only by a value outside the enumerators handled above, such as one cast from an
  // integer; KnownType can reject those beforehand.
  base::ThrowPanic("arrowipc: unknown type id reached the metadata builder");
}

// Name, type, children and metadata are all written first; only then is the field's own table
// opened to collect their offsets.
TableRef FieldTable(FlatBufferBuilder& b, const FieldSpec& field) {
  auto name = b.CreateString(field.name.data(), field.name.size());
  TypedTable type = TypeTable(b, field.type);
  // Primitive fields still carry an empty children list; some readers expect one.
  auto children = b.CreateVector(static_cast<const TableRef*>(nullptr), 0);
  auto metadata = KeyValues(b, field.metadata);
  auto start = b.StartTable();
  b.AddOffset(Slot(0), name);
  b.AddElement<uint8_t>(Slot(1), field.nullable ? 1 : 0, 0);
  b.AddElement<uint8_t>(Slot(2), type.tag, 0);
  b.AddOffset(Slot(3), type.table);
  // Slot 4, the dictionary encoding, is skipped, which marks the field as not dictionary-encoded.
  b.AddOffset(Slot(5), children);
  // A zero offset from KeyValues adds no entry, so a field without metadata simply lacks the slot.
  b.AddOffset(Slot(6), metadata);
  return EndTable(b, start);
}

TableRef SchemaTable(FlatBufferBuilder& b, const Schema& schema) {
  std::vector<TableRef> fields;
  fields.reserve(schema.fields.size());
  // Each field table is completed here, before the vector that holds their offsets is created; the
  // order of the fields is kept.
  for (const FieldSpec& field : schema.fields) fields.push_back(FieldTable(b, field));
  auto field_vector = b.CreateVector(fields);
  auto metadata = KeyValues(b, schema.metadata);
  auto start = b.StartTable();
  // Slot 0 (endianness) stays at its default, little-endian.
  b.AddOffset(Slot(1), field_vector);
  b.AddOffset(Slot(2), metadata);
  return EndTable(b, start);
}

// Builds the envelope around a completed header and ends the buffer. No table may be open in the
// builder when this is called, and nothing may be added afterwards.
void FinishMessage(FlatBufferBuilder& b, MessageHeader header_type, TableRef header,
                   int64_t body_length) {
  auto start = b.StartTable();
  // Written although readers default it: the default is V1, which decodes buffers differently.
  b.AddElement<int16_t>(Slot(0), kMetadataV5, 0);
  // The tag has to match the kind of table passed as header, since readers choose the decoder by
  // it.
  b.AddElement<uint8_t>(Slot(1), header_type, 0);
  b.AddOffset(Slot(2), header);
  // A length of 0, as for a schema message, is left out and read back as 0.
  b.AddElement<int64_t>(Slot(3), body_length, 0);
  b.Finish(EndTable(b, start));
}

}  // namespace

bool KnownType(TypeId type) {
  // Both ends are included. The test relies on these two enumerators being the lowest and highest
  // type ids, so a type added outside them would be rejected here.
  return static_cast<int>(type) >= static_cast<int>(TypeId::kInt8) &&
         static_cast<int>(type) <= static_cast<int>(TypeId::kTimestampNanos);
}

void FinishSchemaMessage(FlatBufferBuilder& builder, const Schema& schema) {
  // The schema table is an argument and so is complete before FinishMessage opens its own table. A
  // schema message has no body, hence the length 0.
  FinishMessage(builder, kHeaderSchema, SchemaTable(builder, schema), 0);
}

void FinishRecordBatchMessage(FlatBufferBuilder& builder, int64_t rows,
                              std::span<const FieldNode> nodes, std::span<const BufferRef> buffers,
                              int64_t body_length) {
  // Both vectors must exist before the batch table is started below.
  auto node_vector = StructVector(builder, nodes);
  auto buffer_vector = StructVector(builder, buffers);
  auto start = builder.StartTable();
  builder.AddElement<int64_t>(Slot(0), rows, 0);
  builder.AddOffset(Slot(1), node_vector);
  builder.AddOffset(Slot(2), buffer_vector);
  // No compression entry: the body is uncompressed.
  FinishMessage(builder, kHeaderRecordBatch, EndTable(builder, start), body_length);
}

void FinishFooter(FlatBufferBuilder& builder, const Schema& schema,
                  std::span<const Block> record_batches) {
  auto schema_table = SchemaTable(builder, schema);
  // The dictionary list is written as an empty vector rather than left out, so readers find the
  // slot present.
  auto dictionaries = StructVector(builder, std::span<const Block>());
  auto batches = StructVector(builder, record_batches);
  auto start = builder.StartTable();
  builder.AddElement<int16_t>(Slot(0), kMetadataV5, 0);
  builder.AddOffset(Slot(1), schema_table);
  builder.AddOffset(Slot(2), dictionaries);
  builder.AddOffset(Slot(3), batches);
  // The footer is the root of its buffer, with no message envelope, and so carries its own
  // metadata version above.
  builder.Finish(EndTable(builder, start));
}

}  // namespace internal::arrowipc
