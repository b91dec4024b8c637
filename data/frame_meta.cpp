/*
 * Writes frame metadata as JSON, reads it back, and sorts frame type names into families. The
 * readers for notices, statistics and metadata first reset their output, so old values are gone
 * even when the read fails, then choose a target field by member name. The writers emit keys in a
 * fixed order and leave out most empty members. The two directions share no table of key names, so
 * a key added or renamed on one side must be changed on the other.
 */
#include "data/frame_meta.h"

#include <array>
#include <limits>

#include "base/format.h"
#include "data/json_records.h"

namespace data {

namespace {

constexpr std::string_view kMetaLabel = "read frame meta";

// These texts repeat the constants in the header. A new type must be added in both places, or
// IsKnownType() and Kind() will not recognise it.
constexpr std::array<std::string_view, 4> kTimeSeriesTypes = {
    "timeseries-wide", "timeseries-long", "timeseries-many", "timeseries-multi"};
constexpr std::array<std::string_view, 3> kNumericTypes = {"numeric-wide", "numeric-long",
                                                           "numeric-multi"};

// The match is exact and case-sensitive: "Timeseries-wide" is in neither list. N is deduced, so
// lists of different lengths share this code.
template <size_t N>
bool OneOf(const std::string& s, const std::array<std::string_view, N>& list) {
  for (std::string_view t : list) {
    if (s == t) return true;
  }
  return false;
}

// Nothing is cleared here, so a null keeps what out already held. Callers pass a field that their
// own reset has emptied, or a new string.
base::Error ReadStringMember(JsonReader& r, od::value& v, std::string& out) {
  return r.UnlessNull(v, kMetaLabel, [&] { return r.ReadString(v, kMetaLabel, out); });
}

// Accepts an array of exactly two parts, so [2,3] gives Major 2 and Minor 3. A null leaves the
// version at 0.0 because out is reset first.
base::Error ReadTypeVersion(JsonReader& r, od::value& v, FrameTypeVersion& out) {
  out = {};
  return r.UnlessNull(v, kMetaLabel, [&] {
    // Counts the parts stored so far. It lives outside the element callback because it picks the
    // target (0 for Major, 1 for Minor) and is checked again after the loop.
    int k = 0;
    base::Error err = r.ForEachElement(v, kMetaLabel, [&](od::value& e) {
      uint64_t n = 0;
      if (base::Error err = r.ReadUint64(e, kMetaLabel, n)) return err;
      if (k >= 2) return r.Fail(kMetaLabel, "typeVersion has more than two parts");
      // Must come before the cast, which would wrap: 4294967296 would be stored as 0.
      if (n > std::numeric_limits<uint32_t>::max()) {
        return r.Fail(kMetaLabel, "typeVersion part out of range");
      }
      (k == 0 ? out.Major : out.Minor) = static_cast<uint32_t>(n);
      ++k;
      return base::Error();
    });
    // An error from an element has to be returned before the count is checked, or a bad first part
    // would be reported as a missing one.
    if (err) return err;
    // Catches arrays that end early: [] leaves k at 0 and [1] leaves it at 1.
    if (k != 2) return r.Fail(kMetaLabel, "typeVersion must have two parts");
    return base::Error();
  });
}

// Reads an array of records; the element type selects the ReadJSON overload, which for a Notice or
// QueryStat is defined further down.
template <class T>
base::Error ReadList(JsonReader& r, od::value& v, std::vector<T>& out) {
  // Clearing before the null check makes null mean an empty list, and makes a repeated key replace
  // the earlier list instead of adding to it.
  out.clear();
  return r.UnlessNull(v, kMetaLabel, [&] {
    return r.ForEachElement(v, kMetaLabel, [&](od::value& e) {
      // The element is added first and decoded in place, so a failed read can leave a partly
      // filled last element.
      out.emplace_back();
      return ReadJSON(r, e, out.back());
    });
  });
}

}  // namespace

bool FrameType::IsKnownType() const { return IsTimeSeries() || IsNumeric() || IsLogs(); }
bool FrameType::IsTimeSeries() const { return OneOf(s_, kTimeSeriesTypes); }
bool FrameType::IsNumeric() const { return OneOf(s_, kNumericTypes); }
bool FrameType::IsLogs() const { return s_ == "log-lines"; }

// "log-lines" is a known type but belongs to neither family, so its kind is empty, just as for
// unknown text.
FrameTypeKind FrameType::Kind() const {
  if (IsTimeSeries()) return "timeseries";
  if (IsNumeric()) return "numeric";
  return "";
}

// The parts are separate integers, not a decimal fraction: {3, 12} gives "3.12", which is a later
// minor version than "3.2".
std::string FrameTypeVersion::String() const { return base::Format("%d.%d", Major, Minor); }

std::string_view NoticeSeverity::String() const {
  switch (v_) {
    case kInfo:
      return "info";
    case kWarning:
      return "warning";
    case kError:
      return "error";
    default:
      return "";
  }
}

// The empty text that String() gives for an out-of-range severity is not accepted here.
base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view word) {
  if (word == "info") return NoticeSeverity(NoticeSeverity::kInfo);
  if (word == "warning") return NoticeSeverity(NoticeSeverity::kWarning);
  if (word == "error") return NoticeSeverity(NoticeSeverity::kError);
  return base::Errorf("unrecognized notice severity %v", word);
}

std::string_view InspectType::String() const {
  switch (v_) {
    case kMeta:
      return "meta";
    case kError:
      return "error";
    case kData:
      return "data";
    case kStats:
      return "stats";
    default:
      return "";
  }
}

void WriteJSON(base::JsonWriter& w, const FrameTypeVersion& v) {
  w.BeginArray().Uint(v.Major).Uint(v.Minor).EndArray();
}

void WriteJSON(base::JsonWriter& w, NoticeSeverity v) { w.String(v.String()); }

void WriteJSON(base::JsonWriter& w, const Notice& v) {
  w.BeginObject();
  w.Key("severity");
  WriteJSON(w, v.Severity);
  w.Key("text").String(v.Text);
  if (!v.Link.empty()) w.Key("link").String(v.Link);
  // Written as a number, not a name, so kData becomes 3. The test is on the value, so a number
  // without a name is still written.
  if (v.Inspect.value() != 0) w.Key("inspect").Int(v.Inspect.value());
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const QueryStat& v) {
  w.BeginObject();
  // Adds the configuration's members to the object already open, so they sit beside "value" in one
  // flat object.
  WriteFieldConfigMembers(w, v);
  w.Key("value").Double(v.Value);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const FrameMeta& v) {
  w.BeginObject();
  if (!v.Type.empty()) w.Key("type").String(v.Type.String());
  // Has no emptiness check, unlike the other members: an unset version is written as [0,0].
  w.Key("typeVersion");
  WriteJSON(w, v.TypeVersion);
  if (!v.Path.empty()) w.Key("path").String(v.Path);
  if (!v.PathSeparator.empty()) w.Key("pathSeparator").String(v.PathSeparator);
  if (!v.Custom.is_null()) {
    w.Key("custom");
    base::json::Write(w, v.Custom);
  }
  if (!v.Stats.empty()) {
    w.Key("stats").BeginArray();
    for (const QueryStat& s : v.Stats) WriteJSON(w, s);
    w.EndArray();
  }
  if (!v.Notices.empty()) {
    w.Key("notices").BeginArray();
    for (const Notice& n : v.Notices) WriteJSON(w, n);
    w.EndArray();
  }
  if (!v.Channel.empty()) w.Key("channel").String(v.Channel);
  // The JSON key is spelled "Visualisation" although the C++ member has a "z". The reader below
  // looks for the same spelling.
  if (!v.PreferredVisualization.empty()) {
    w.Key("preferredVisualisationType").String(v.PreferredVisualization);
  }
  if (!v.PreferredVisualizationPluginID.empty()) {
    w.Key("preferredVisualisationPluginId").String(v.PreferredVisualizationPluginID);
  }
  if (!v.ExecutedQueryString.empty()) w.Key("executedQueryString").String(v.ExecutedQueryString);
  if (!v.DataTopic.empty()) w.Key("dataTopic").String(v.DataTopic);
  if (!v.UniqueRowIDFields.empty()) {
    w.Key("uniqueRowIdFields").BeginArray();
    for (int i : v.UniqueRowIDFields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
}

base::Error ReadJSON(JsonReader& r, od::value v, Notice& out) {
  out = {};
  return r.ForEachMember(v, kMetaLabel, [&](std::string_view key, od::value& m) {
    // Unlike text and link, severity does not pass through UnlessNull. A missing key leaves the
    // default, info, while an unknown word fails the read.
    if (key == "severity") {
      std::string word;
      if (base::Error err = r.ReadString(m, kMetaLabel, word)) return err;
      auto severity = ParseNoticeSeverity(word);
      if (!severity.ok()) return severity.error();
      out.Severity = *severity;
      return base::Error();
    }
    if (key == "text") return ReadStringMember(r, m, out.Text);
    if (key == "link") return ReadStringMember(r, m, out.Link);
    if (key == "inspect") {
      return r.UnlessNull(m, kMetaLabel, [&] {
        int64_t i = 0;
        if (base::Error err = r.ReadInt64(m, kMetaLabel, i)) return err;
        // Only the range of int is checked, so numbers outside the named values are kept and can
        // be written again.
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
          return r.Fail(kMetaLabel, "inspect out of range");
        }
        out.Inspect = InspectType(static_cast<int>(i));
        return base::Error();
      });
    }
    return base::Error();
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, QueryStat& out) {
  out = {};
  return r.ForEachMember(v, kMetaLabel, [&](std::string_view key, od::value& m) {
    // "value" is taken out first; the remaining keys go to the field configuration reader,
    // mirroring the flat object the writer makes.
    if (key == "value") {
      return r.UnlessNull(m, kMetaLabel, [&] { return r.ReadDouble(m, kMetaLabel, out.Value); });
    }
    bool known = false;
    return detail::ReadFieldConfigMember(r, key, m, out, &known);
  });
}

base::Error ReadJSON(JsonReader& r, od::value v, FrameMeta& out) {
  out = {};
  return r.ForEachMember(v, kMetaLabel, [&](std::string_view key, od::value& m) {
    if (key == "type") {
      std::string s;
      if (base::Error err = ReadStringMember(r, m, s)) return err;
      // Any text is accepted as a type, and null gives the empty type because s starts empty.
      out.Type = FrameType(std::move(s));
      return base::Error();
    }
    if (key == "typeVersion") return ReadTypeVersion(r, m, out.TypeVersion);
    if (key == "path") return ReadStringMember(r, m, out.Path);
    if (key == "pathSeparator") return ReadStringMember(r, m, out.PathSeparator);
    if (key == "custom") return r.ReadAny(m, kMetaLabel, out.Custom);
    if (key == "stats") return ReadList(r, m, out.Stats);
    if (key == "notices") return ReadList(r, m, out.Notices);
    if (key == "channel") return ReadStringMember(r, m, out.Channel);
    if (key == "preferredVisualisationType") {
      return ReadStringMember(r, m, out.PreferredVisualization);
    }
    if (key == "preferredVisualisationPluginId") {
      return ReadStringMember(r, m, out.PreferredVisualizationPluginID);
    }
    if (key == "executedQueryString") return ReadStringMember(r, m, out.ExecutedQueryString);
    if (key == "dataTopic") return ReadStringMember(r, m, out.DataTopic);
    if (key == "uniqueRowIdFields") {
      // As in ReadList, null then means no fields and a repeated key starts over.
      out.UniqueRowIDFields.clear();
      return r.UnlessNull(m, kMetaLabel, [&] {
        return r.ForEachElement(m, kMetaLabel, [&](od::value& e) {
          int64_t i = 0;
          if (base::Error err = r.ReadInt64(e, kMetaLabel, i)) return err;
          if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
            return r.Fail(kMetaLabel, "row id field index out of range");
          }
          out.UniqueRowIDFields.push_back(static_cast<int>(i));
          return base::Error();
        });
      });
    }
    // Unknown keys succeed without being stored, so metadata with additional members can still be
    // read.
    return base::Error();
  });
}

}  // namespace data
