// Cube's meta answer: the cubes and views of the data model with their dimensions and
// measures, as the health check and the editor's metadata resource read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/plugin/units.h"

namespace pkg::plugin {

struct CubeDimension {
  std::string Name;
  std::string Title;
  std::string Type;
  std::string ShortTitle;
  std::string Description;
};

struct CubeMeasure {
  std::string Name;
  std::string Title;
  std::string Type;
  std::string ShortTitle;
  std::string Description;
  CubeFormat Format;
  std::string Currency;
};

struct CubeMeta {
  std::string Name;
  std::string Title;
  std::string Type;  // "view" or "cube"
  std::vector<CubeDimension> Dimensions;
  std::vector<CubeMeasure> Measures;
};

struct CubeMetaResponse {
  std::vector<CubeMeta> Cubes;
};

base::Result<CubeMetaResponse> DecodeCubeMetaResponse(std::string_view body);

}  // namespace pkg::plugin
