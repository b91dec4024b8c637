// Cube's load answer as this data source reads it: the annotation that types every member, and
// the rows, kept in the parsed document so that they go into typed columns without a generic
// value per cell.
#pragma once

#include <simdjson.h>

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/plugin/units.h"

namespace pkg::plugin {

struct CubeFieldInfo {
  std::string Title;
  std::string ShortTitle;
  std::string Type;  // "number", "time", "boolean", "string", ...
  CubeFormat Format;
  std::string Currency;
};

using CubeFieldInfos = std::map<std::string, CubeFieldInfo, std::less<>>;

struct CubeAnnotation {
  CubeFieldInfos Measures;
  CubeFieldInfos Dimensions;
  CubeFieldInfos Segments;
  CubeFieldInfos TimeDimensions;
};

// The decoded answer. Rows refer into the parser's document, which must outlive them.
struct CubeAPIResponse {
  simdjson::dom::array Data;  // every element an object or null
  bool HasData = false;
  CubeAnnotation Annotation;

  size_t RowCount() const { return HasData ? Data.size() : 0; }
};

// Parses and checks the answer: "data" a list of row objects (or null), "annotation" objects of
// field information. Anything else that does not fit fails.
base::Result<CubeAPIResponse> DecodeCubeAPIResponse(simdjson::dom::parser& parser,
                                                    const std::string& body);

base::Result<CubeFieldInfo> DecodeCubeFieldInfo(simdjson::dom::element v);

}  // namespace pkg::plugin
