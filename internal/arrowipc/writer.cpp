#include "internal/arrowipc/writer.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "base/format.h"
#include "internal/arrowipc/ipc_metadata.h"

namespace internal::arrowipc {
namespace {

// Lengths and offsets are copied from memory as they are; the format is little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[] = "ARROW1";
constexpr size_t kMagicSize = 6;
constexpr size_t kLeadingMagicSize = 8;  // padded so the first message starts 8-aligned
constexpr uint32_t kContinuation = 0xFFFFFFFF;
constexpr size_t kPrefixSize = 8;  // continuation marker and metadata size
constexpr size_t kEndOfStreamSize = 8;

// Keeps every length below far from int64 overflow once aligned and summed per buffer.
constexpr int64_t kMaxRows = int64_t{1} << 56;
// Flatbuffers address at most 2 GiB; names and metadata appear twice (message and footer), and
// this budget leaves room for the tables around them.
constexpr uint64_t kMaxMetadataBytes = uint64_t{1} << 29;

constexpr int64_t Align8(int64_t n) { return (n + 7) & ~int64_t{7}; }

bool VariableLength(TypeId type) { return type == TypeId::kUtf8 || type == TypeId::kBinary; }

int64_t FixedWidth(TypeId type) {
  switch (type) {
    case TypeId::kInt8:
    case TypeId::kUInt8:
      return 1;
    case TypeId::kInt16:
    case TypeId::kUInt16:
      return 2;
    case TypeId::kInt32:
    case TypeId::kUInt32:
    case TypeId::kFloat32:
      return 4;
    case TypeId::kInt64:
    case TypeId::kUInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestampNanos:
      return 8;
    default:
      return 0;
  }
}

// Where a column's buffers sit inside the record batch body.
struct ColumnLayout {
  BufferRef validity{0, 0};
  BufferRef offsets{0, 0};
  BufferRef values{0, 0};
};

// The buffers of the body in order, each starting 8-aligned, with zero padding between them.
class BodyLayout {
 public:
  BufferRef Place(int64_t length) {
    BufferRef ref{size_, length};
    if (__builtin_add_overflow(size_, Align8(length), &size_)) overflow_ = true;
    return ref;
  }
  int64_t size() const { return size_; }
  bool overflow() const { return overflow_; }

 private:
  int64_t size_ = 0;
  bool overflow_ = false;
};

base::Error CheckSchema(const Schema& schema, size_t column_count) {
  if (column_count != schema.fields.size()) {
    return base::Errorf("arrow: %d columns for a schema of %d fields", column_count,
                        schema.fields.size());
  }
  uint64_t text_bytes = 0;
  auto add_pairs = [&](const std::vector<KeyValue>& pairs) {
    for (const KeyValue& kv : pairs) text_bytes += kv.key.size() + kv.value.size() + 64;
  };
  add_pairs(schema.metadata);
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    if (!KnownType(field.type)) {
      return base::Errorf("arrow: field %d (%q) has the unknown type id %d", i, field.name,
                          static_cast<int>(field.type));
    }
    text_bytes += field.name.size() + 128;
    add_pairs(field.metadata);
  }
  if (text_bytes > kMaxMetadataBytes) {
    return base::Errorf("arrow: schema names and metadata take %d bytes, more than the %d allowed",
                        text_bytes, kMaxMetadataBytes);
  }
  return {};
}

// Asks each column for its sizes, checks them against the schema and places its buffers.
base::Error LayOutColumns(const Schema& schema, int64_t rows,
                          std::span<const ColumnWriter* const> columns, BodyLayout& body,
                          std::vector<ColumnLayout>& layouts, std::vector<FieldNode>& nodes,
                          std::vector<BufferRef>& buffers) {
  layouts.reserve(columns.size());
  nodes.reserve(columns.size());
  buffers.reserve(columns.size() * 3);
  for (size_t i = 0; i < columns.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    const ColumnWriter& column = *columns[i];
    const int64_t nulls = column.NullCount();
    if (nulls < 0 || nulls > rows) {
      return base::Errorf("arrow: column %d (%q) reports %d nulls in %d rows", i, field.name, nulls,
                          rows);
    }
    if (nulls > 0 && !field.nullable) {
      return base::Errorf("arrow: column %d (%q) is not nullable but holds %d nulls", i, field.name,
                          nulls);
    }
    const size_t values_bytes = column.ValuesBytes();
    ColumnLayout layout;
    // Without nulls the bitmap is left out (length 0), as the format allows.
    layout.validity = body.Place(nulls > 0 ? (rows + 7) / 8 : 0);
    buffers.push_back(layout.validity);
    if (VariableLength(field.type)) {
      if (values_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return base::Errorf(
            "arrow: column %d (%q) holds %d bytes, more than 32-bit offsets can address", i,
            field.name, values_bytes);
      }
      layout.offsets = body.Place((rows + 1) * int64_t{sizeof(int32_t)});
      buffers.push_back(layout.offsets);
    } else {
      const int64_t want =
          field.type == TypeId::kBool ? (rows + 7) / 8 : rows * FixedWidth(field.type);
      if (values_bytes != static_cast<uint64_t>(want)) {
        return base::Errorf("arrow: column %d (%q) has %d value bytes for %d rows, want %d", i,
                            field.name, values_bytes, rows, want);
      }
    }
    layout.values = body.Place(static_cast<int64_t>(values_bytes));
    buffers.push_back(layout.values);
    layouts.push_back(layout);
    nodes.push_back(FieldNode{rows, nulls});
  }
  if (body.overflow()) return base::Errorf("arrow: record batch body too large");
  return {};
}

// Writes one encapsulated message: continuation marker, padded metadata size, the flatbuffer and
// its zero padding (already zero in the output).
void PutMessage(char* dst, const flatbuffers::FlatBufferBuilder& metadata) {
  const uint32_t size_field = static_cast<uint32_t>(Align8(metadata.GetSize()));
  std::memcpy(dst, &kContinuation, 4);
  std::memcpy(dst + 4, &size_field, 4);
  std::memcpy(dst + kPrefixSize, metadata.GetBufferPointer(), metadata.GetSize());
}

int64_t MessageSize(const flatbuffers::FlatBufferBuilder& metadata) {
  return kPrefixSize + Align8(metadata.GetSize());
}

}  // namespace

base::Result<std::string> WriteFile(const Schema& schema, int64_t rows,
                                    std::span<const ColumnWriter* const> columns) {
  if (base::Error err = CheckSchema(schema, columns.size())) return err;
  if (rows < 0 || rows > kMaxRows) return base::Errorf("arrow: invalid row count %d", rows);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == nullptr) {
      return base::Errorf("arrow: column %d (%q) is missing", i, schema.fields[i].name);
    }
  }

  flatbuffers::FlatBufferBuilder schema_message;
  FinishSchemaMessage(schema_message, schema);

  BodyLayout body;
  std::vector<ColumnLayout> layouts;
  std::vector<FieldNode> nodes;
  std::vector<BufferRef> buffers;
  flatbuffers::FlatBufferBuilder batch_message;
  std::vector<Block> blocks;
  const int64_t batch_offset = kLeadingMagicSize + MessageSize(schema_message);
  int64_t batch_meta_size = 0;
  if (rows > 0) {
    if (base::Error err = LayOutColumns(schema, rows, columns, body, layouts, nodes, buffers)) {
      return err;
    }
    FinishRecordBatchMessage(batch_message, rows, nodes, buffers, body.size());
    batch_meta_size = MessageSize(batch_message);
    blocks.push_back(Block{batch_offset, static_cast<int32_t>(batch_meta_size), 0, body.size()});
  }

  flatbuffers::FlatBufferBuilder footer;
  FinishFooter(footer, schema, blocks);

  const int64_t body_start = batch_offset + batch_meta_size;
  const int64_t eos_offset = body_start + body.size();
  const int64_t footer_offset = eos_offset + kEndOfStreamSize;
  int64_t total = 0;
  if (__builtin_add_overflow(footer_offset, int64_t{footer.GetSize()} + 4 + kMagicSize, &total) ||
      static_cast<uint64_t>(total) > std::string().max_size()) {
    return base::Errorf("arrow: file too large");
  }

  // One allocation of the exact size; the zero fill provides every padding byte and the zeroed
  // destinations the column writers are promised.
  std::string out;
  try {
    out.assign(static_cast<size_t>(total), '\0');
  } catch (const std::bad_alloc&) {
    return base::Errorf("arrow: cannot allocate %d bytes for the file", total);
  }
  char* const file = out.data();
  std::memcpy(file, kMagic, kMagicSize);
  PutMessage(file + kLeadingMagicSize, schema_message);

  if (rows > 0) {
    PutMessage(file + batch_offset, batch_message);
    uint8_t* const body_bytes = reinterpret_cast<uint8_t*>(file + body_start);
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnWriter& column = *columns[i];
      const ColumnLayout& layout = layouts[i];
      if (layout.validity.length > 0) column.WriteValidity(body_bytes + layout.validity.offset);
      if (VariableLength(schema.fields[i].type)) {
        auto* offsets = reinterpret_cast<int32_t*>(body_bytes + layout.offsets.offset);
        column.WriteOffsets(offsets);
        // A reader trusts the offsets to stay inside the data buffer; check both ends.
        if (offsets[0] != 0 || offsets[rows] != layout.values.length) {
          return base::Errorf("arrow: column %d (%q) wrote offsets %d..%d for %d bytes of data", i,
                              schema.fields[i].name, offsets[0], offsets[rows],
                              layout.values.length);
        }
      }
      column.WriteValues(body_bytes + layout.values.offset);
    }
  }

  std::memcpy(file + eos_offset, &kContinuation, 4);  // followed by a zero length
  std::memcpy(file + footer_offset, footer.GetBufferPointer(), footer.GetSize());
  const uint32_t footer_size = footer.GetSize();
  std::memcpy(file + footer_offset + footer.GetSize(), &footer_size, 4);
  std::memcpy(file + total - kMagicSize, kMagic, kMagicSize);
  return out;
}

}  // namespace internal::arrowipc
