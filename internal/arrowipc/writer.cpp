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

// Asks each column for its values size, checks it against the schema and places its buffers.
// Every buffer's length is known here, so the record batch metadata is fixed but for the null
// counts, which the nodes carry as placeholders until the columns have been written.
base::Error LayOutColumns(const Schema& schema, int64_t rows,
                          std::span<const ColumnWriter* const> columns, BodyLayout& body,
                          std::vector<ColumnLayout>& layouts, std::vector<FieldNode>& nodes,
                          std::vector<BufferRef>& buffers) {
  layouts.reserve(columns.size());
  nodes.reserve(columns.size());
  buffers.reserve(columns.size() * 3);
  for (size_t i = 0; i < columns.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    const size_t values_bytes = columns[i]->ValuesBytes();
    ColumnLayout layout;
    // Non-nullable fields leave the bitmap out (length 0), as the format allows.
    layout.validity = body.Place(field.nullable ? (rows + 7) / 8 : 0);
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
    nodes.push_back(FieldNode{rows, 0});
  }
  if (body.overflow()) return base::Errorf("arrow: record batch body too large");
  return {};
}

// The file as it grows: one allocation of the final size up front, then appends. Bytes that the
// columns write in place are appended as zeros first; those regions are small next to the values.
class FileBuffer {
 public:
  base::Error Reserve(int64_t total) {
    try {
      file_.reserve(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
      return base::Errorf("arrow: cannot allocate %d bytes for the file", total);
    }
    return {};
  }
  std::string& file() { return file_; }
  size_t size() const { return file_.size(); }
  void Append(const void* bytes, size_t n) { file_.append(static_cast<const char*>(bytes), n); }
  void Zeros(size_t n) { file_.append(n, '\0'); }
  // Zero padding up to the next multiple of 8 from the start of the file.
  void Pad() { Zeros(static_cast<size_t>(Align8(static_cast<int64_t>(size()))) - size()); }
  // One encapsulated message: continuation marker, padded metadata size, flatbuffer, padding.
  void AppendMessage(const flatbuffers::FlatBufferBuilder& metadata) {
    const uint32_t size_field = static_cast<uint32_t>(Align8(metadata.GetSize()));
    Append(&kContinuation, 4);
    Append(&size_field, 4);
    Append(metadata.GetBufferPointer(), metadata.GetSize());
    Pad();
  }
  // Writes a message over the zeros reserved for it at offset.
  void PutMessage(size_t offset, const flatbuffers::FlatBufferBuilder& metadata) {
    const uint32_t size_field = static_cast<uint32_t>(Align8(metadata.GetSize()));
    char* const at = &file_[offset];
    std::memcpy(at, &kContinuation, 4);
    std::memcpy(at + 4, &size_field, 4);
    std::memcpy(at + kPrefixSize, metadata.GetBufferPointer(), metadata.GetSize());
  }
  std::string Take() { return std::move(file_); }

 private:
  std::string file_;
};

int64_t MessageSize(const flatbuffers::FlatBufferBuilder& metadata) {
  return kPrefixSize + Align8(metadata.GetSize());
}

// Appends the body: each column's buffers in order, the bitmap and offsets zero-filled for the
// column to write in place, the values appended by the column itself. Records each column's null
// count in its node.
base::Error WriteColumns(const Schema& schema, int64_t rows,
                         std::span<const ColumnWriter* const> columns,
                         std::span<const ColumnLayout> layouts, std::span<FieldNode> nodes,
                         FileBuffer& out) {
  const size_t body_start = out.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    const ColumnLayout& layout = layouts[i];
    const bool variable = VariableLength(field.type);
    const size_t validity_at = body_start + static_cast<size_t>(layout.validity.offset);
    const size_t offsets_at = body_start + static_cast<size_t>(layout.offsets.offset);
    out.Zeros(static_cast<size_t>(Align8(layout.validity.length)));
    if (variable) out.Zeros(static_cast<size_t>(Align8(layout.offsets.length)));
    ColumnOutput column_out(out.file(), field.nullable ? validity_at : ColumnOutput::kAbsent,
                            variable ? offsets_at : ColumnOutput::kAbsent);
    const int64_t nulls = columns[i]->Write(column_out);
    const size_t values_written =
        out.size() - body_start - static_cast<size_t>(layout.values.offset);
    if (values_written != static_cast<uint64_t>(layout.values.length)) {
      return base::Errorf("arrow: column %d (%q) wrote %d value bytes, announced %d", i, field.name,
                          values_written, layout.values.length);
    }
    out.Pad();
    if (nulls < 0 || nulls > rows) {
      return base::Errorf("arrow: column %d (%q) reports %d nulls in %d rows", i, field.name, nulls,
                          rows);
    }
    if (nulls > 0 && !field.nullable) {
      return base::Errorf("arrow: column %d (%q) is not nullable but holds %d nulls", i, field.name,
                          nulls);
    }
    if (variable) {
      // A reader trusts the offsets to stay inside the data buffer; check both ends.
      int32_t first = 0;
      int32_t last = 0;
      std::memcpy(&first, &out.file()[offsets_at], 4);
      std::memcpy(&last, &out.file()[offsets_at + static_cast<size_t>(rows) * 4], 4);
      if (first != 0 || last != layout.values.length) {
        return base::Errorf("arrow: column %d (%q) wrote offsets %d..%d for %d bytes of data", i,
                            field.name, first, last, layout.values.length);
      }
    }
    nodes[i].null_count = nulls;
  }
  return {};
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
  std::vector<Block> blocks;
  const int64_t batch_offset = kLeadingMagicSize + MessageSize(schema_message);
  int64_t batch_meta_size = 0;
  if (rows > 0) {
    if (base::Error err = LayOutColumns(schema, rows, columns, body, layouts, nodes, buffers)) {
      return err;
    }
    // Sized with placeholder null counts; the counts sit in fixed-size structs, so the message
    // written after the columns has exactly this size.
    flatbuffers::FlatBufferBuilder sizing;
    FinishRecordBatchMessage(sizing, rows, nodes, buffers, body.size());
    batch_meta_size = MessageSize(sizing);
    blocks.push_back(Block{batch_offset, static_cast<int32_t>(batch_meta_size), 0, body.size()});
  }

  flatbuffers::FlatBufferBuilder footer;
  FinishFooter(footer, schema, blocks);

  const int64_t footer_offset = batch_offset + batch_meta_size + body.size() + kEndOfStreamSize;
  int64_t total = 0;
  if (__builtin_add_overflow(footer_offset, int64_t{footer.GetSize()} + 4 + kMagicSize, &total) ||
      static_cast<uint64_t>(total) > std::string().max_size()) {
    return base::Errorf("arrow: file too large");
  }

  FileBuffer out;
  if (base::Error err = out.Reserve(total)) return err;
  out.Append(kMagic, kMagicSize);
  out.Pad();
  out.AppendMessage(schema_message);
  if (rows > 0) {
    // The message goes here once the columns have told their null counts.
    out.Zeros(static_cast<size_t>(batch_meta_size));
    if (base::Error err = WriteColumns(schema, rows, columns, layouts, nodes, out)) return err;
    flatbuffers::FlatBufferBuilder batch_message;
    FinishRecordBatchMessage(batch_message, rows, nodes, buffers, body.size());
    if (MessageSize(batch_message) != batch_meta_size) {
      base::ThrowPanic("arrowipc: record batch metadata changed size with the null counts");
    }
    out.PutMessage(static_cast<size_t>(batch_offset), batch_message);
  }
  out.Append(&kContinuation, 4);  // end of stream: the marker and a zero length
  out.Zeros(4);
  const uint32_t footer_size = footer.GetSize();
  out.Append(footer.GetBufferPointer(), footer_size);
  out.Append(&footer_size, 4);
  out.Append(kMagic, kMagicSize);
  if (out.size() != static_cast<uint64_t>(total)) {
    base::ThrowPanic("arrowipc: file size differs from its layout");
  }
  return out.Take();
}

}  // namespace internal::arrowipc
