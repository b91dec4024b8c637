#include "internal/arrowipc/writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ios>
#include <limits>
#include <new>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/parallel.h"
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

constexpr size_t kMaxOffset = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// What the columns announce, checked against the schema before anything is written, and the
// layout it gives. Guessed sizes lay out a placeholder body: its buffer positions are not the
// file's, but the metadata of the real layout has exactly its size, as the positions and lengths
// sit in fixed-size structs.
struct Plan {
  std::vector<size_t> values_bytes;
  std::vector<bool> guessed;
  std::vector<FieldNode> nodes;
  std::vector<BufferRef> buffers;
  BodyLayout body;
};

// exact: every column's exact values size, taken beforehand (nothing is guessed then).
base::Error PlanColumns(const Schema& schema, int64_t rows,
                        std::span<const ColumnWriter* const> columns, const size_t* exact,
                        Plan& plan) {
  plan.values_bytes.reserve(columns.size());
  plan.guessed.reserve(columns.size());
  plan.nodes.reserve(columns.size());
  plan.buffers.reserve(columns.size() * 3);
  for (size_t i = 0; i < columns.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    const bool variable = VariableLength(field.type);
    const bool guessed = exact == nullptr && variable && columns[i]->ValuesBytesGuessed();
    size_t values_bytes = exact != nullptr ? exact[i] : columns[i]->ValuesBytes();
    // Non-nullable fields leave the bitmap out (length 0), as the format allows.
    plan.buffers.push_back(plan.body.Place(field.nullable ? (rows + 7) / 8 : 0));
    if (variable) {
      if (guessed) {
        values_bytes = std::min(values_bytes, kMaxOffset);
      } else if (values_bytes > kMaxOffset) {
        return base::Errorf(
            "arrow: column %d (%q) holds %d bytes, more than 32-bit offsets can address", i,
            field.name, values_bytes);
      }
      plan.buffers.push_back(plan.body.Place((rows + 1) * int64_t{sizeof(int32_t)}));
    } else {
      const int64_t want =
          field.type == TypeId::kBool ? (rows + 7) / 8 : rows * FixedWidth(field.type);
      if (values_bytes != static_cast<uint64_t>(want)) {
        return base::Errorf("arrow: column %d (%q) has %d value bytes for %d rows, want %d", i,
                            field.name, values_bytes, rows, want);
      }
    }
    plan.buffers.push_back(plan.body.Place(static_cast<int64_t>(values_bytes)));
    plan.values_bytes.push_back(values_bytes);
    plan.guessed.push_back(guessed);
    plan.nodes.push_back(FieldNode{rows, 0});
  }
  if (plan.body.overflow()) return base::Errorf("arrow: record batch body too large");
  return {};
}

int64_t MessageSize(const flatbuffers::FlatBufferBuilder& metadata) {
  return kPrefixSize + Align8(metadata.GetSize());
}

}  // namespace

namespace detail {

// The file as it grows, written in place into the storage of the std::string it becomes. A
// string can only be lengthened by writing every new byte (zeros, if nothing else), but a string
// buffer's put area is free to write: the library hands the string over with what was put there,
// and puts it, in the common libraries, straight into the string's reserved capacity. So one
// allocation of the expected size, then every byte written once. Bytes that the columns write in
// place are zero-filled first; those regions are small next to the values.
class FileBuffer {
 public:
  base::Error Reserve(int64_t total) {
    try {
      Allocate(std::string(), static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
      return base::Errorf("arrow: cannot allocate %d bytes for the file", total);
    }
    return {};
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void Resize(size_t size) { size_ = size; }

  // Keeps the first size() bytes; more than twice the capacity when asked, so a file that
  // outgrows its guessed size moves only a few times. Throws std::bad_alloc.
  void Grow(size_t at_least) {
    Allocate(std::move(*area_).Take(size_), std::max(at_least, 2 * capacity_));
  }

  void Append(const void* bytes, size_t n) {
    Ensure(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void Zeros(size_t n) {
    Ensure(n);
    std::memset(data_ + size_, 0, n);
    size_ += n;
  }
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
    uint8_t* const at = data_ + offset;
    std::memcpy(at, &kContinuation, 4);
    std::memcpy(at + 4, &size_field, 4);
    std::memcpy(at + kPrefixSize, metadata.GetBufferPointer(), metadata.GetSize());
  }
  std::string Take() { return std::move(*area_).Take(size_); }

 private:
  // A string buffer that lends out its put area and, at the end, gives up its string holding the
  // first size bytes of that area.
  class PutArea : public std::stringbuf {
   public:
    explicit PutArea(std::string s) : std::stringbuf(std::move(s), std::ios_base::out) {}
    char* begin() const { return pbase(); }
    size_t room() const { return static_cast<size_t>(epptr() - pbase()); }
    std::string Take(size_t size) && {
      for (size_t left = size; left > 0;) {
        const int step = static_cast<int>(std::min<size_t>(left, std::numeric_limits<int>::max()));
        pbump(step);
        left -= static_cast<size_t>(step);
      }
      std::string s = std::move(*this).str();
      s.resize(size);  // the string's own length, when the library keeps it as the area's end
      return s;
    }
  };

  // Moves kept (the file so far) into storage of at least capacity bytes. A library whose put
  // area ends at the string's length gets a zero-filled string of the full capacity: slower,
  // but the same bytes.
  void Allocate(std::string kept, size_t capacity) {
    kept.reserve(capacity);
    area_.emplace(std::move(kept));
    if (area_->room() < capacity) {
      std::string filled = std::move(*area_).Take(size_);
      filled.resize(capacity);
      area_.emplace(std::move(filled));
    }
    data_ = reinterpret_cast<uint8_t*>(area_->begin());
    capacity_ = area_->room();
  }
  void Ensure(size_t n) {
    if (n > capacity_ - size_) Grow(size_ + n);
  }

  std::optional<PutArea> area_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace detail

ColumnOutput::ColumnOutput(detail::FileBuffer& file, size_t validity_at, size_t offsets_at,
                           size_t values_limit)
    : file_(file),
      base_(file.data()),
      capacity_(file.capacity()),
      validity_at_(validity_at),
      offsets_at_(offsets_at),
      values_at_(file.size()),
      end_(file.size()),
      limit_(values_limit) {}

ColumnOutput::ColumnOutput(detail::FileBuffer& file, size_t validity_at, size_t offsets_at,
                           size_t values_at, size_t values_limit)
    : file_(file),
      base_(file.data()),
      capacity_(file.capacity()),
      validity_at_(validity_at),
      offsets_at_(offsets_at),
      values_at_(values_at),
      end_(values_at),
      limit_(values_limit),
      fixed_(true) {}

uint8_t* ColumnOutput::MakeRoom(size_t n) {
  if (fixed_ || n > limit_ - values_written()) {
    over_limit_ = true;
    return nullptr;
  }
  file_.Resize(end_);
  file_.Grow(end_ + n);
  base_ = file_.data();
  capacity_ = file_.capacity();
  return base_ + end_;
}

namespace {

using detail::FileBuffer;

// What column i wrote, checked: values within reach of 32-bit offsets and of the announced size
// where it was exact, a null count the field allows, and offsets (where the field has them) that
// stay inside the values, which a reader trusts.
base::Error CheckWritten(size_t i, const FieldSpec& field, int64_t rows,
                         const ColumnOutput& column_out, int64_t nulls,
                         std::optional<size_t> announced, const uint8_t* offsets) {
  const size_t values_written = column_out.values_written();
  if (column_out.over_limit()) {
    return base::Errorf("arrow: column %d (%q) holds more bytes than 32-bit offsets can address", i,
                        field.name);
  }
  if (announced && values_written != *announced) {
    return base::Errorf("arrow: column %d (%q) wrote %d value bytes, announced %d", i, field.name,
                        values_written, *announced);
  }
  if (nulls < 0 || nulls > rows) {
    return base::Errorf("arrow: column %d (%q) reports %d nulls in %d rows", i, field.name, nulls,
                        rows);
  }
  if (nulls > 0 && !field.nullable) {
    return base::Errorf("arrow: column %d (%q) is not nullable but holds %d nulls", i, field.name,
                        nulls);
  }
  if (offsets != nullptr) {
    int32_t first = 0;
    int32_t last = 0;
    std::memcpy(&first, offsets, 4);
    std::memcpy(&last, offsets + static_cast<size_t>(rows) * 4, 4);
    if (first != 0 || static_cast<size_t>(last) != values_written) {
      return base::Errorf("arrow: column %d (%q) wrote offsets %d..%d for %d bytes of data", i,
                          field.name, first, last, values_written);
    }
  }
  return {};
}

// Appends the body: each column's buffers in order, the bitmap and offsets zero-filled for the
// column to write in place, the values written by the column itself. Places each buffer where it
// landed, and records each column's null count in its node.
base::Error WriteColumns(const Schema& schema, int64_t rows,
                         std::span<const ColumnWriter* const> columns, Plan& plan,
                         FileBuffer& out) {
  const size_t body_start = out.size();
  auto place = [&](size_t at, int64_t length) {
    return BufferRef{static_cast<int64_t>(at - body_start), length};
  };
  size_t buffer = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    const bool variable = VariableLength(field.type);
    const size_t validity_at = out.size();
    const int64_t validity_length = plan.buffers[buffer].length;
    plan.buffers[buffer++] = place(validity_at, validity_length);
    out.Zeros(static_cast<size_t>(Align8(validity_length)));
    const size_t offsets_at = out.size();
    if (variable) {
      const int64_t offsets_length = plan.buffers[buffer].length;
      plan.buffers[buffer++] = place(offsets_at, offsets_length);
      out.Zeros(static_cast<size_t>(Align8(offsets_length)));
    }
    const size_t values_at = out.size();
    ColumnOutput column_out(out, field.nullable ? validity_at : ColumnOutput::kAbsent,
                            variable ? offsets_at : ColumnOutput::kAbsent,
                            variable ? kMaxOffset : std::numeric_limits<size_t>::max());
    const int64_t nulls = columns[i]->Write(column_out);
    const size_t values_written = column_out.values_written();
    out.Resize(values_at + values_written);
    if (base::Error err =
            CheckWritten(i, field, rows, column_out, nulls,
                         plan.guessed[i] ? std::nullopt : std::optional(plan.values_bytes[i]),
                         variable ? out.data() + offsets_at : nullptr)) {
      return err;
    }
    plan.buffers[buffer++] = place(values_at, static_cast<int64_t>(values_written));
    out.Pad();
    plan.nodes[i].null_count = nulls;
  }
  return {};
}

// Writes the body with every buffer in its planned place, the columns side by side: each zeroes
// its bitmap, offsets and padding and writes its values, into regions of the file no other
// column touches. Any failure only says so: the caller writes the file again in order, which
// decides the outcome and its message.
bool WriteColumnsSideBySide(const Schema& schema, int64_t rows,
                            std::span<const ColumnWriter* const> columns, Plan& plan,
                            FileBuffer& out, size_t threads) {
  const size_t body_start = out.size();
  if (static_cast<uint64_t>(plan.body.size()) > out.capacity() - body_start) return false;
  out.Resize(body_start + static_cast<size_t>(plan.body.size()));
  std::vector<size_t> first_buffer(columns.size());
  for (size_t i = 0, b = 0; i < columns.size(); ++i) {
    first_buffer[i] = b;
    b += VariableLength(schema.fields[i].type) ? 3 : 2;
  }
  std::vector<char> failed(columns.size(), 0);
  base::ParallelFor(columns.size(), threads, [&](size_t i) {
    const FieldSpec& field = schema.fields[i];
    const bool variable = VariableLength(field.type);
    uint8_t* const body = out.data() + body_start;
    const BufferRef validity = plan.buffers[first_buffer[i]];
    const BufferRef offsets = variable ? plan.buffers[first_buffer[i] + 1] : BufferRef{0, 0};
    const BufferRef values = plan.buffers[first_buffer[i] + (variable ? 2 : 1)];
    std::memset(body + validity.offset, 0, static_cast<size_t>(Align8(validity.length)));
    if (variable)
      std::memset(body + offsets.offset, 0, static_cast<size_t>(Align8(offsets.length)));
    const size_t values_at = body_start + static_cast<size_t>(values.offset);
    ColumnOutput column_out(
        out,
        field.nullable ? body_start + static_cast<size_t>(validity.offset) : ColumnOutput::kAbsent,
        variable ? body_start + static_cast<size_t>(offsets.offset) : ColumnOutput::kAbsent,
        values_at, static_cast<size_t>(values.length));
    const int64_t nulls = columns[i]->Write(column_out);
    if (CheckWritten(i, field, rows, column_out, nulls, static_cast<size_t>(values.length),
                     variable ? body + offsets.offset : nullptr)) {
      failed[i] = 1;
      return;
    }
    std::memset(body + values.offset + values.length, 0,
                static_cast<size_t>(Align8(values.length) - values.length));
    plan.nodes[i].null_count = nulls;
  });
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// The file, its columns written in order, or side by side when exact holds their exact sizes;
// null when writing side by side failed.
base::Result<std::optional<std::string>> WriteFileWith(const Schema& schema, int64_t rows,
                                                       std::span<const ColumnWriter* const> columns,
                                                       const size_t* exact, size_t threads) {
  if (base::Error err = CheckSchema(schema, columns.size())) return err;
  if (rows < 0 || rows > kMaxRows) return base::Errorf("arrow: invalid row count %d", rows);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == nullptr) {
      return base::Errorf("arrow: column %d (%q) is missing", i, schema.fields[i].name);
    }
  }

  flatbuffers::FlatBufferBuilder schema_message;
  FinishSchemaMessage(schema_message, schema);
  Plan plan;
  const int64_t batch_offset = kLeadingMagicSize + MessageSize(schema_message);
  int64_t batch_meta_size = 0;
  auto blocks = [&](int64_t body_size) {
    std::vector<Block> out;
    if (rows > 0)
      out.push_back(Block{batch_offset, static_cast<int32_t>(batch_meta_size), 0, body_size});
    return out;
  };
  if (rows > 0) {
    if (base::Error err = PlanColumns(schema, rows, columns, exact, plan)) return err;
    // Sized with the planned layout and placeholder null counts; positions, lengths and counts
    // sit in fixed-size structs, so the message written after the columns has exactly this size.
    flatbuffers::FlatBufferBuilder sizing;
    FinishRecordBatchMessage(sizing, rows, plan.nodes, plan.buffers, plan.body.size());
    batch_meta_size = MessageSize(sizing);
  }

  // Built for the planned body; its block, a fixed-size struct, is the one thing that changes
  // when guessed sizes turn out otherwise.
  flatbuffers::FlatBufferBuilder footer;
  FinishFooter(footer, schema, blocks(plan.body.size()));

  int64_t expected = 0;
  if (__builtin_add_overflow(batch_offset + batch_meta_size + kEndOfStreamSize,
                             int64_t{footer.GetSize()} + 4 + kMagicSize, &expected) ||
      __builtin_add_overflow(expected, plan.body.size(), &expected) ||
      static_cast<uint64_t>(expected) > std::string().max_size()) {
    return base::Errorf("arrow: file too large");
  }

  FileBuffer out;
  if (base::Error err = out.Reserve(expected)) return err;
  try {
    out.Append(kMagic, kMagicSize);
    out.Pad();
    out.AppendMessage(schema_message);
    int64_t body_size = 0;
    if (rows > 0) {
      // The message goes here once the columns have told their null counts.
      out.Zeros(static_cast<size_t>(batch_meta_size));
      const size_t body_start = out.size();
      if (exact != nullptr) {
        if (!WriteColumnsSideBySide(schema, rows, columns, plan, out, threads)) {
          return std::optional<std::string>();
        }
      } else if (base::Error err = WriteColumns(schema, rows, columns, plan, out)) {
        return err;
      }
      body_size = static_cast<int64_t>(out.size() - body_start);
      flatbuffers::FlatBufferBuilder batch_message;
      FinishRecordBatchMessage(batch_message, rows, plan.nodes, plan.buffers, body_size);
      if (MessageSize(batch_message) != batch_meta_size) {
        base::ThrowPanic("arrowipc: record batch metadata changed size with the null counts");
      }
      out.PutMessage(static_cast<size_t>(batch_offset), batch_message);
    }
    if (body_size != plan.body.size()) {
      const uint32_t planned_size = footer.GetSize();
      footer.Clear();
      FinishFooter(footer, schema, blocks(body_size));
      if (footer.GetSize() != planned_size) {
        base::ThrowPanic("arrowipc: footer changed size with the record batch's body");
      }
    }
    out.Append(&kContinuation, 4);  // end of stream: the marker and a zero length
    out.Zeros(4);
    const uint32_t footer_size = footer.GetSize();
    out.Append(footer.GetBufferPointer(), footer_size);
    out.Append(&footer_size, 4);
    out.Append(kMagic, kMagicSize);
    if (out.size() != static_cast<uint64_t>(expected - plan.body.size() + body_size)) {
      base::ThrowPanic("arrowipc: file size differs from its layout");
    }
  } catch (const std::bad_alloc&) {
    return base::Errorf("arrow: cannot allocate %d bytes for the file", out.size());
  }
  return std::optional<std::string>(out.Take());
}

}  // namespace

base::Result<std::string> WriteFile(const Schema& schema, int64_t rows,
                                    std::span<const ColumnWriter* const> columns, size_t threads) {
  threads = std::min(threads, columns.size());
  const bool side_by_side =
      threads > 1 && rows > 0 && columns.size() == schema.fields.size() &&
      std::none_of(columns.begin(), columns.end(), [](const ColumnWriter* c) { return !c; });
  if (side_by_side) {
    std::vector<size_t> exact(columns.size());
    base::ParallelFor(columns.size(), threads,
                      [&](size_t i) { exact[i] = columns[i]->ExactValuesBytes(); });
    auto file = WriteFileWith(schema, rows, columns, exact.data(), threads);
    if (file.ok() && file->has_value()) return std::move(**file);
  }
  auto file = WriteFileWith(schema, rows, columns, nullptr, 1);
  if (!file.ok()) return file.error();
  return std::move(**file);
}

}  // namespace internal::arrowipc
