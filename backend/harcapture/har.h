// The HTTP Archive (HAR 1.2) document that a captured query returns: its entries and their
// serialization with the members in their fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace backend::harcapture {

struct NameValue {
  std::string name;
  std::string value;
};
// An absent list is written as null.
using NameValues = std::optional<std::vector<NameValue>>;

struct PostData {
  std::string mimeType;
  std::string text;
  std::string encoding;  // "base64", or empty for text
};

struct HARRequest {
  std::string method;
  std::string url;
  std::string httpVersion;
  NameValues headers;
  NameValues queryString;
  NameValues cookies;
  std::optional<PostData> postData;
  int64_t bodySize = -1;
  int64_t headersSize = -1;
};

struct Content {
  int64_t size = 0;
  std::string mimeType;
  std::string text;
  std::string encoding;
};

struct HARResponse {
  int status = 0;
  std::string statusText;
  std::string httpVersion;
  NameValues headers;
  NameValues cookies;
  Content content;
  std::string redirectURL;
  int64_t bodySize = -1;
  int64_t headersSize = -1;
};

struct Timings {
  double send = 0;
  double wait = 0;
  double receive = 0;
};

// What a data source recorded about a database-style query.
struct QueryMeta {
  int version = 1;
  std::string kind;
  std::string datasourceUid;
  std::string datasourceType;
  std::string datasourceName;
  std::string refId;
  std::vector<std::string> args;
  bool statementTruncated = false;
  bool argsTruncated = false;
  int64_t frameCount = 0;
  int64_t rowCount = 0;
  std::string error;
};

struct Entry {
  std::string startedDateTime;
  double time = 0;  // milliseconds
  HARRequest request;
  HARResponse response;
  Timings timings;
  std::string comment;
  std::optional<QueryMeta> query;
};

// The name the documents give as their creator.
inline constexpr std::string_view kCreatorName = "orvane-plugin-sdk";

// The document with these entries; fails only on a number JSON cannot hold.
base::Result<std::string> MarshalHAR(const std::vector<Entry>& entries);

}  // namespace backend::harcapture
