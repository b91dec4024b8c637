/*
 * Encodes a pprof profile by hand in protobuf wire format and compresses it with zlib. Each kind
 * of top-level message collects in its own buffer, so adding a location can also add functions
 * without breaking into the message being built. Names go through String, which turns them into
 * indexes in one shared table. Finish joins the buffers and writes that table, so whatever is to
 * appear in the profile has to be added before it.
 */
#include "profiling/pprof_builder.h"

#include <zlib.h>

namespace profiling {

namespace {

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 2 with wire type 2 gives 2 << 3 | 2 = 0x12.
void PutTag(std::string& out, int field, int wire_type) {
  PutVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type));
}

// A varint field; proto3 leaves out zero values.
void PutUint(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  PutTag(out, field, 0);
  PutVarint(out, v);
}
// A negative value is sent as its 64-bit two's complement, which takes ten bytes.
void PutInt(std::string& out, int field, int64_t v) {
  PutUint(out, field, static_cast<uint64_t>(v));
}

// Unlike PutUint, this writes the field even when it is empty. The string table depends on that,
// since a dropped entry would shift the index of every later string.
void PutBytes(std::string& out, int field, std::string_view bytes) {
  PutTag(out, field, 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

// Zeros inside the list are kept, so values stay lined up with the sample types: {0, 0, 7, 112}
// packs into four bytes, 00 00 07 70.
template <class T>
void PutPacked(std::string& out, int field, std::span<const T> values) {
  if (values.empty()) return;
  std::string packed;
  for (T v : values) PutVarint(packed, static_cast<uint64_t>(v));
  PutBytes(out, field, packed);
}

}  // namespace

// Multiplying between fields makes their order count, so swapping name and system_name normally
// changes the hash.
size_t ProfileBuilder::FunctionKeyHash::operator()(const FunctionKey& k) const {
  uint64_t h = static_cast<uint64_t>(k.name);
  h = h * 1000003 ^ static_cast<uint64_t>(k.system_name);
  h = h * 1000003 ^ static_cast<uint64_t>(k.file);
  h = h * 1000003 ^ static_cast<uint64_t>(k.start_line);
  return static_cast<size_t>(h);
}

// Takes index 0 before any other string, because PutInt drops a zero and a real name stored there
// would be lost.
ProfileBuilder::ProfileBuilder() { String(""); }

int64_t ProfileBuilder::String(std::string_view s) {
  auto it = string_index_.find(std::string(s));
  if (it != string_index_.end()) return it->second;
  auto index = static_cast<int64_t>(strings_.size());
  strings_.emplace_back(s);
  string_index_.emplace(std::string(s), index);
  return index;
}

static std::string EncodeValueType(ProfileBuilder& b, ValueType type) {
  std::string msg;
  PutInt(msg, 1, b.String(type.type));
  PutInt(msg, 2, b.String(type.unit));
  return msg;
}

void ProfileBuilder::AddSampleType(ValueType type) {
  PutBytes(sample_types_, 1, EncodeValueType(*this, type));
  ++sample_type_count_;
}

void ProfileBuilder::SetPeriodType(ValueType type, int64_t period) {
  period_type_ = EncodeValueType(*this, type);
  period_ = period;
}

uint64_t ProfileBuilder::AddMapping(const Mapping& m) {
  uint64_t id = next_mapping_++;
  std::string msg;
  PutUint(msg, 1, id);
  PutUint(msg, 2, m.memory_start);
  PutUint(msg, 3, m.memory_limit);
  PutUint(msg, 4, m.file_offset);
  PutInt(msg, 5, String(m.filename));
  PutInt(msg, 6, String(m.build_id));
  PutUint(msg, 7, m.has_functions);
  PutUint(msg, 8, m.has_filenames);
  PutUint(msg, 9, m.has_line_numbers);
  PutBytes(mappings_, 3, msg);
  return id;
}

uint64_t ProfileBuilder::FunctionID(std::string_view name, std::string_view system_name,
                                    std::string_view file, int64_t start_line) {
  FunctionKey key{String(name), String(system_name), String(file), start_line};
  auto it = functions_.find(key);
  if (it != functions_.end()) return it->second;
  // Taken before the insertion, so ids run from 1 and 0 stays free to mean no function.
  uint64_t id = functions_.size() + 1;
  functions_.emplace(key, id);
  std::string msg;
  PutUint(msg, 1, id);
  PutInt(msg, 2, key.name);
  PutInt(msg, 3, key.system_name);
  PutInt(msg, 4, key.file);
  PutInt(msg, 5, key.start_line);
  PutBytes(function_msgs_, 5, msg);
  return id;
}

// Does not look for duplicates: a second call with the same address makes a second location, so
// callers keep the id, as LocationWriter does.
uint64_t ProfileBuilder::AddLocation(uint64_t address, uint64_t mapping_id,
                                     std::span<const Line> lines) {
  uint64_t id = next_location_++;
  std::string msg;
  PutUint(msg, 1, id);
  PutUint(msg, 2, mapping_id);
  PutUint(msg, 3, address);
  for (const Line& line : lines) {
    std::string line_msg;
    PutUint(line_msg, 1, FunctionID(line.function, line.system_name, line.file, line.start_line));
    PutInt(line_msg, 2, line.line);
    PutBytes(msg, 4, line_msg);
  }
  PutBytes(locations_, 4, msg);
  return id;
}

void ProfileBuilder::AddSample(std::span<const uint64_t> locations, std::span<const int64_t> values,
                               std::span<const Label> labels) {
  std::string msg;
  PutPacked(msg, 1, locations);
  PutPacked(msg, 2, values);
  for (const Label& label : labels) {
    std::string label_msg;
    PutInt(label_msg, 1, String(label.key));
    // A label with an empty str is written as a number, and a num of 0 is then left out and reads
    // back as 0.
    if (!label.str.empty()) {
      PutInt(label_msg, 2, String(label.str));
    } else {
      PutInt(label_msg, 3, label.num);
      if (!label.num_unit.empty()) PutInt(label_msg, 4, String(label.num_unit));
    }
    PutBytes(msg, 3, label_msg);
  }
  PutBytes(samples_, 2, msg);
}

std::string ProfileBuilder::Finish() {
  std::string out;
  out.reserve(sample_types_.size() + samples_.size() + mappings_.size() + locations_.size() +
              function_msgs_.size() + 64);
  out += sample_types_;
  out += samples_;
  out += mappings_;
  out += locations_;
  out += function_msgs_;
  // Written in index order, since a string's position in the table is its index.
  for (const std::string& s : strings_) PutBytes(out, 6, s);
  PutInt(out, 9, time_nanos_);
  PutInt(out, 10, duration_nanos_);
  if (!period_type_.empty()) PutBytes(out, 11, period_type_);
  PutInt(out, 12, period_);
  PutInt(out, 14, default_sample_type_);
  return out;
}

GzipCompressor::GzipCompressor(int level) : level_(level) {}

GzipCompressor::~GzipCompressor() {
  // stream_ is set only after deflateInit2 succeeds, so deflateEnd gets an initialised stream.
  if (stream_) deflateEnd(stream_.get());
}

// Returns an empty string on failure. The first call sets up the zlib state and later calls reset
// and reuse it, so one compressor must not serve two threads at once.
std::string GzipCompressor::Compress(std::string_view data) {
  if (!stream_) {
    // make_unique zeroes the struct, and the null allocator fields make zlib use its default ones.
    auto stream = std::make_unique<z_stream>();
    // 15 window bits plus 16 selects the gzip container.
    if (deflateInit2(stream.get(), level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return {};
    }
    // Only the pointer moves: zlib's state points back at the z_stream, which has to keep its
    // address.
    stream_ = std::move(stream);
  } else if (deflateReset(stream_.get()) != Z_OK) {
    return {};
  }
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete
  // without an output loop.
  std::string out(deflateBound(stream_.get(), data.size()), '\0');
  stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_->avail_in = static_cast<uInt>(data.size());
  stream_->next_out = reinterpret_cast<Bytef*>(out.data());
  stream_->avail_out = static_cast<uInt>(out.size());
  if (deflate(stream_.get(), Z_FINISH) != Z_STREAM_END) return {};
  // avail_out now holds the unused bytes: a bound of 100 with 30 left gives a 70-byte result.
  out.resize(out.size() - stream_->avail_out);
  return out;
}

std::string Gzip(std::string_view data) {
  GzipCompressor compressor(Z_BEST_SPEED);
  return compressor.Compress(data);
}

}  // namespace profiling
