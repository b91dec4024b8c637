// Metadata of a frame as the host reads it: its shape (type and version), query statistics,
// notices to show, and what the data source ran, with their exact JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "data/field_config.h"

namespace data {

// The kind of shape: "timeseries", "numeric" or empty.
using FrameTypeKind = std::string;

// Text naming the shape of a frame; any text is valid, eight are known.
class FrameType {
 public:
  FrameType() = default;
  FrameType(std::string s) : s_(std::move(s)) {}  // NOLINT
  FrameType(const char* s) : s_(s) {}             // NOLINT

  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool IsKnownType() const;
  bool IsTimeSeries() const;
  bool IsNumeric() const;
  bool IsLogs() const;
  FrameTypeKind Kind() const;

  friend bool operator==(const FrameType&, const FrameType&) = default;

 private:
  std::string s_{};
};

inline const FrameType kFrameTypeTimeSeriesWide("timeseries-wide");
inline const FrameType kFrameTypeTimeSeriesLong("timeseries-long");
inline const FrameType kFrameTypeTimeSeriesMany("timeseries-many");
inline const FrameType kFrameTypeTimeSeriesMulti("timeseries-multi");
inline const FrameType kFrameTypeNumericWide("numeric-wide");
inline const FrameType kFrameTypeNumericLong("numeric-long");
inline const FrameType kFrameTypeNumericMulti("numeric-multi");
inline const FrameType kFrameTypeLogLines("log-lines");

// (major, minor) version of a frame type's contract.
struct FrameTypeVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;

  std::string String() const;  // "0.1"
  bool IsZero() const { return Major == 0 && Minor == 0; }
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};

class NoticeSeverity {
 public:
  enum Value : int { kInfo = 0, kWarning = 1, kError = 2 };
  constexpr NoticeSeverity() = default;
  constexpr NoticeSeverity(Value v) : v_(v) {}  // NOLINT
  constexpr explicit NoticeSeverity(int v) : v_(v) {}
  constexpr operator Value() const { return static_cast<Value>(v_); }  // NOLINT
  constexpr int value() const { return v_; }
  // "info", "warning", "error"; empty for any other value.
  std::string_view String() const;

 private:
  int v_ = kInfo;
};

// Exactly "info", "warning" or "error"; otherwise "unrecognized notice severity %v".
base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view word);

// Which tab of the host's query inspector a notice points to.
class InspectType {
 public:
  enum Value : int { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };
  constexpr InspectType() = default;
  constexpr InspectType(Value v) : v_(v) {}  // NOLINT
  constexpr explicit InspectType(int v) : v_(v) {}
  constexpr operator Value() const { return static_cast<Value>(v_); }  // NOLINT
  constexpr int value() const { return v_; }
  // "meta", "error", "data", "stats"; empty for none and unknown values.
  std::string_view String() const;

 private:
  int v_ = kNone;
};

struct Notice {
  NoticeSeverity Severity{};
  std::string Text{};
  std::string Link{};
  InspectType Inspect{};
};

// A statistic of the query: a field configuration (unit, decimals, ...) plus the value.
class QueryStat : public FieldConfig {
 public:
  double Value = 0;  // must be finite to be written

  QueryStat& SetDecimals(uint16_t v) {
    FieldConfig::SetDecimals(v);
    return *this;
  }
  QueryStat& SetMin(double v) {
    FieldConfig::SetMin(v);
    return *this;
  }
  QueryStat& SetMax(double v) {
    FieldConfig::SetMax(v);
    return *this;
  }
  QueryStat& SetFilterable(bool v) {
    FieldConfig::SetFilterable(v);
    return *this;
  }
};

// The name of a visualisation ("graph", "table", "logs", ...).
using VisType = std::string;

class FrameMeta {
 public:
  FrameType Type{};
  FrameTypeVersion TypeVersion{};
  std::string Path{};
  std::string PathSeparator{};
  base::json::Value Custom{};  // null: absent
  std::vector<QueryStat> Stats{};
  std::vector<Notice> Notices{};
  std::string Channel{};
  VisType PreferredVisualization{};
  std::string PreferredVisualizationPluginID{};
  std::string ExecutedQueryString{};
  std::string DataTopic{};
  std::vector<int> UniqueRowIDFields{};
};

void WriteJSON(base::JsonWriter& w, const FrameTypeVersion& v);
void WriteJSON(base::JsonWriter& w, NoticeSeverity v);
void WriteJSON(base::JsonWriter& w, const Notice& v);
void WriteJSON(base::JsonWriter& w, const QueryStat& v);
void WriteJSON(base::JsonWriter& w, const FrameMeta& v);

}  // namespace data
