// A small reader of gzip-compressed pprof messages for the tests: the fields the tests check,
// decoded without any protobuf library.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace profiling::testing {

// A decoded label with its string indices already resolved. ReadPprof fills it by position, so the
// member order key, str, num_unit, num must match the braces there.
struct ReadLabel {
  std::string key, str, num_unit;
  int64_t num = 0;
};
// One stack with its values. The location ids are keys into ReadProfile::locations, kept in the
// order the message gives them.
struct ReadSample {
  std::vector<uint64_t> locations;
  std::vector<int64_t> values;
  std::vector<ReadLabel> labels;
  // The first label with this key, as text. A label with empty text yields its number, so str ""
  // with num 42 gives "42"; an absent key gives an empty string.
  std::string Label(std::string_view key) const {
    for (const auto& l : labels)
      if (l.key == key) return l.str.empty() ? std::to_string(l.num) : l.str;
    return {};
  }
};
struct ReadLocation {
  uint64_t address = 0, mapping = 0;
  std::vector<uint64_t> functions;
};
struct ReadProfile {
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::pair<std::string, std::string> period_type;
  int64_t period = 0, time_nanos = 0, duration_nanos = 0;
  std::vector<ReadSample> samples;
  std::map<uint64_t, ReadLocation> locations;
  std::map<uint64_t, std::string> functions;  // id -> name
  std::vector<std::string> mappings;          // file names
  std::vector<std::string> build_ids;
  std::vector<std::string> strings;
  // The function names of a sample's stack, innermost first.
  std::vector<std::string> Stack(const ReadSample& s) const {
    std::vector<std::string> out;
    // One location can add several names, because inlined functions share an address. A missing
    // location id throws runtime_error, and a missing function id makes at() throw out_of_range.
    for (uint64_t id : s.locations) {
      auto it = locations.find(id);
      if (it == locations.end()) throw std::runtime_error("missing location");
      for (uint64_t f : it->second.functions) out.push_back(functions.at(f));
    }
    return out;
  }
};

inline std::string Gunzip(std::string_view gz) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib accept a gzip header and trailer
  // rather than its own zlib format.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Truncated or empty input ends here too: with no bytes left to read, inflate reports
    // Z_BUF_ERROR instead of looping forever.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      throw std::runtime_error("not a gzip stream");
    }
    // avail_out is what inflate left unused, so the difference is the number of bytes written in
    // this round.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// A cursor over encoded protobuf bytes. It holds a view and consumes it from the front, so the
// underlying buffer must outlive the reader and the views Bytes returns.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : d_(data) {}
  // Splits a tag into field number and wire type: 18 is field 2, wire type 2. The caller must then
  // consume the value, or its bytes would be read as the next tag.
  bool Next(int* field, int* wire) {
    if (d_.empty()) return false;
    uint64_t tag = Varint();
    *field = static_cast<int>(tag >> 3);
    *wire = static_cast<int>(tag & 7);
    return true;
  }
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow. Bytes AC
  // 02 give 0x2C + (2 << 7) = 300.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (d_.empty()) throw std::runtime_error("truncated varint");
      auto b = static_cast<unsigned char>(d_[0]);
      d_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::string_view Bytes() {
    uint64_t n = Varint();
    // Checked before slicing, since substr would silently shorten an overlong length and hide the
    // truncation.
    if (n > d_.size()) throw std::runtime_error("truncated bytes");
    std::string_view out = d_.substr(0, n);
    d_.remove_prefix(n);
    return out;
  }
  // Accepts both encodings of a repeated number. Wire type 2 is a packed run, so bytes 02 05 07
  // append 5 and 7; otherwise one value is appended per tag.
  template <class T>
  void Repeated(int wire, std::vector<T>& out) {
    if (wire == 2) {
      ProtoReader packed(Bytes());
      while (!packed.d_.empty()) out.push_back(static_cast<T>(packed.Varint()));
    } else {
      out.push_back(static_cast<T>(Varint()));
    }
  }

 private:
  std::string_view d_;
};

// Decodes in two passes: the loop collects raw string indices, and names are looked up after it,
// because the string table may follow the messages that refer to it.
inline ReadProfile ReadPprof(std::string_view gz) {
  std::string raw = Gunzip(gz);
  ReadProfile p;
  struct VT {
    int64_t t = 0, u = 0;
  };
  std::vector<VT> sample_types;
  VT period_type;
  struct RawLabel {
    int64_t key = 0, str = 0, num = 0, unit = 0;
  };
  // Runs parallel to p.samples: labels[i] holds the unresolved labels of sample i, so both must
  // grow together.
  std::vector<std::vector<RawLabel>> labels;
  std::map<uint64_t, int64_t> function_names;
  std::vector<std::pair<int64_t, int64_t>> mappings;
  // Field 1 sets the type index and any other field the unit index. Fields left out stay 0, as
  // protobuf omits default values.
  auto read_vt = [](std::string_view m) {
    VT vt;
    ProtoReader r(m);
    int f, w;
    while (r.Next(&f, &w)) (f == 1 ? vt.t : vt.u) = static_cast<int64_t>(r.Varint());
    return vt;
  };
  ProtoReader r(raw);
  int f, w;
  while (r.Next(&f, &w)) {
    if (w == 0) {
      uint64_t v = r.Varint();
      if (f == 9) p.time_nanos = static_cast<int64_t>(v);
      if (f == 10) p.duration_nanos = static_cast<int64_t>(v);
      if (f == 12) p.period = static_cast<int64_t>(v);
      continue;
    }
    // Fields that are not varints are taken as length-delimited. Consuming the payload here lets
    // the default case below skip unknown fields by doing nothing.
    std::string_view m = r.Bytes();
    ProtoReader s(m);
    int sf, sw;
    switch (f) {
      case 1:
        sample_types.push_back(read_vt(m));
        break;
      case 11:
        period_type = read_vt(m);
        break;
      case 6:
        p.strings.emplace_back(m);
        break;
      case 2: {
        ReadSample sample;
        labels.emplace_back();
        while (s.Next(&sf, &sw)) {
          if (sf == 1)
            s.Repeated(sw, sample.locations);
          else if (sf == 2)
            s.Repeated(sw, sample.values);
          else if (sf == 3) {
            RawLabel l;
            ProtoReader lr(s.Bytes());
            int lf, lw;
            while (lr.Next(&lf, &lw)) {
              auto v = static_cast<int64_t>(lr.Varint());
              if (lf == 1) l.key = v;
              if (lf == 2) l.str = v;
              if (lf == 3) l.num = v;
              if (lf == 4) l.unit = v;
            }
            labels.back().push_back(l);
          } else if (sw == 0)
            s.Varint();
          else
            s.Bytes();
        }
        p.samples.push_back(std::move(sample));
        break;
      }
      case 3: {
        int64_t file = 0, build = 0;
        while (s.Next(&sf, &sw)) {
          uint64_t v = s.Varint();
          if (sf == 5) file = static_cast<int64_t>(v);
          if (sf == 6) build = static_cast<int64_t>(v);
        }
        // Mappings keep message order and drop their ids, so file names and build ids are matched
        // by position.
        mappings.emplace_back(file, build);
        break;
      }
      case 4: {
        ReadLocation loc;
        uint64_t id = 0;
        while (s.Next(&sf, &sw)) {
          if (sf == 4) {
            ProtoReader lr(s.Bytes());
            int lf, lw;
            while (lr.Next(&lf, &lw)) {
              uint64_t v = lr.Varint();
              if (lf == 1) loc.functions.push_back(v);
            }
          } else {
            uint64_t v = s.Varint();
            if (sf == 1) id = v;
            if (sf == 2) loc.mapping = v;
            if (sf == 3) loc.address = v;
          }
        }
        p.locations[id] = loc;
        break;
      }
      case 5: {
        uint64_t id = 0;
        int64_t name = 0;
        while (s.Next(&sf, &sw)) {
          uint64_t v = s.Varint();
          if (sf == 1) id = v;
          if (sf == 2) name = static_cast<int64_t>(v);
        }
        function_names[id] = name;
        break;
      }
      default:
        break;
    }
  }
  // Indices outside the table throw out_of_range, including negative ones, which become huge when
  // cast. An absent period type still looks up index 0, so the table must not be empty.
  auto str = [&](int64_t i) { return p.strings.at(static_cast<size_t>(i)); };
  for (const VT& vt : sample_types) p.sample_types.emplace_back(str(vt.t), str(vt.u));
  p.period_type = {str(period_type.t), str(period_type.u)};
  for (size_t i = 0; i < p.samples.size(); ++i) {
    for (const RawLabel& l : labels[i]) {
      p.samples[i].labels.push_back({str(l.key), str(l.str), str(l.unit), l.num});
    }
  }
  for (auto [id, name] : function_names) p.functions[id] = str(name);
  for (auto [file, build] : mappings) {
    p.mappings.push_back(str(file));
    p.build_ids.push_back(str(build));
  }
  return p;
}

}  // namespace profiling::testing
