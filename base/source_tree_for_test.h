// For test peers that run scripts of the source tree: where such a file is, whether the tests
// run inside the tree or from a build folder elsewhere.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace base {

// The file at relative, looked for in the working directory and each of its parents, then in
// built_from (the source directory the build was made from).
inline Result<std::filesystem::path> FindInSourceTree(std::string_view relative,
                                                      std::string_view built_from) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::path dir = fs::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / relative, ec)) return dir / relative;
    if (dir == dir.parent_path()) break;
  }
  fs::path in_source = fs::path(built_from) / relative;
  if (fs::exists(in_source, ec)) return in_source;
  return Errorf("%s not found above %s nor in %s", relative, fs::current_path(ec).string(),
                built_from);
}

}  // namespace base
