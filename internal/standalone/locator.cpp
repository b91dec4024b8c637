#include "internal/standalone/locator.h"

#include <ctime>
#include <thread>

#include "base/format.h"
#include "internal/standalone/line_logger.h"

namespace internal::standalone {

namespace {

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

void RunDummyPluginLocator(const std::string& address) {
  PrintOut(base::Format("1|2|tcp|%s|grpc\n", address));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    PrintOut(base::Format("[%s] using address: %s\n", LocalTimestamp(), address));
  }
}

}  // namespace internal::standalone
