/*
 * Maps the tag at the start of a text line to a log level and hands the trimmed remainder to the
 * structured logger.
 */
#include "internal/multiplexer/line_log.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace internal::multiplexer {

TaggedLine InferLevel(std::string_view line) {
  using backend::log::Level;
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kTags = {{
      {"[TRACE]", Level::kTrace},
      {"[DEBUG]", Level::kDebug},
      {"[INFO]", Level::kInfo},
      {"[WARN]", Level::kWarn},
      {"[ERR]", Level::kError},
      {"[ERROR]", Level::kError},
  }};
  // The closing bracket is part of each tag, so "[ERR]" cannot match "[ERROR]" and the table's
  // order does not matter.
  for (const auto& [tag, level] : kTags) {
    if (line.starts_with(tag)) return {level, base::TrimSpace(line.substr(tag.size()))};
  }
  return {Level::kInfo, base::TrimSpace(line)};
}

void LogLine(const backend::log::Logger& logger, std::string_view line) {
  const TaggedLine tagged = InferLevel(line);
  logger.Log(tagged.level, tagged.message, {});
}

}  // namespace internal::multiplexer
