// The session writes plain log lines that start with a level tag ("[ERR] ...", "[WARN] ...");
// this turns each into a record of the structured logger at the level the tag names.
#pragma once

#include <string_view>

#include "backend/log/logger.h"

namespace internal::multiplexer {

// The level of a tagged line and the message after the tag. Lines without a known tag are
// info records and keep their whole text.
struct TaggedLine {
  backend::log::Level level;
  std::string_view message;
};
TaggedLine InferLevel(std::string_view line);

void LogLine(const backend::log::Logger& logger, std::string_view line);

}  // namespace internal::multiplexer
