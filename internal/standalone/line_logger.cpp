#include "internal/standalone/line_logger.h"

#include <unistd.h>

#include <string>

#include "base/time.h"
#include "base/write_all.h"

namespace internal::standalone {

void PlainLogLine(std::string_view message) {
  // One write per line, so that lines of several tasks do not interleave.
  std::string line = base::FormatLocalDateTime(base::Now());
  line += ' ';
  line += message;
  line += '\n';
  base::WriteAll(STDERR_FILENO, line);
}

void PrintOut(std::string_view text) { base::WriteAll(STDOUT_FILENO, text); }

}  // namespace internal::standalone
