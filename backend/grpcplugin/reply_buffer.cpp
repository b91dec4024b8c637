#include "backend/grpcplugin/reply_buffer.h"

#include <grpcpp/support/slice.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace backend::grpcplugin {

namespace {

// Tags of length-delimited fields 1 and 2: a map entry's key and value, a reply's responses and
// a data response's frames.
constexpr char kField1 = 0x0A;
constexpr char kField2 = 0x12;
constexpr uint64_t kMaxMessageBytes = std::numeric_limits<int32_t>::max();

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The message as it is put together: copied bytes gather in one piece until a referenced frame
// closes it.
class Pieces {
 public:
  void Byte(char c) { copied_.push_back(c); }
  void Varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) copied_.push_back(static_cast<char>(v | 0x80));
    copied_.push_back(static_cast<char>(v));
  }
  void Copy(std::string_view bytes) { copied_.append(bytes); }
  void Reference(std::string&& bytes) {
    Close();
    auto* owned = new std::string(std::move(bytes));
    slices_.emplace_back(owned->data(), owned->size(), &Free, owned);
  }
  grpc::ByteBuffer Buffer() {
    Close();
    if (slices_.empty()) slices_.emplace_back();  // an empty message is one empty slice
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  static void Free(void* owned) { delete static_cast<std::string*>(owned); }
  void Close() {
    if (copied_.empty()) return;
    slices_.emplace_back(copied_);
    copied_.clear();
  }

  std::string copied_;
  std::vector<grpc::Slice> slices_;
};

}  // namespace

std::optional<grpc::ByteBuffer> QueryDataReplyBuffer(pluginv2::QueryDataResponse& reply) {
  struct Entry {
    const std::string* key;
    pluginv2::DataResponse* value;
    std::string rest;  // the value's fields after the frames, as protobuf writes them
    uint64_t value_size;
    uint64_t entry_size;
  };
  std::vector<Entry> entries;
  entries.reserve(reply.responses().size());
  uint64_t total = 0;
  for (auto& [key, value] : *reply.mutable_responses()) {
    // The frames are the value's first field and come first in its bytes; the other fields
    // follow, written by protobuf itself without the frames.
    google::protobuf::RepeatedPtrField<std::string> frames;
    frames.Swap(value.mutable_frames());
    Entry e{&key, &value, value.SerializeAsString(), 0, 0};
    frames.Swap(value.mutable_frames());
    e.value_size = e.rest.size();
    for (const std::string& frame : value.frames()) {
      e.value_size += 1 + VarintSize(frame.size()) + frame.size();
    }
    e.entry_size =
        1 + VarintSize(key.size()) + key.size() + 1 + VarintSize(e.value_size) + e.value_size;
    total += 1 + VarintSize(e.entry_size) + e.entry_size;
    if (total > kMaxMessageBytes) return std::nullopt;
    entries.push_back(std::move(e));
  }

  Pieces out;
  for (Entry& e : entries) {
    out.Byte(kField1);
    out.Varint(e.entry_size);
    out.Byte(kField1);
    out.Varint(e.key->size());
    out.Copy(*e.key);
    out.Byte(kField2);
    out.Varint(e.value_size);
    for (std::string& frame : *e.value->mutable_frames()) {
      out.Byte(kField1);
      out.Varint(frame.size());
      if (frame.size() >= kReferencedFrameBytes) {
        out.Reference(std::move(frame));
        frame.clear();
      } else {
        out.Copy(frame);
      }
    }
    out.Copy(e.rest);
  }
  return out.Buffer();
}

}  // namespace backend::grpcplugin
