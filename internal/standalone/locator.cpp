/*
 * Writes the handshake line once, then loops forever and builds each idle line from a fresh clock
 * reading.
 */
#include "internal/standalone/locator.h"

#include <ctime>
#include <thread>

#include "base/format.h"
#include "internal/standalone/line_logger.h"

namespace internal::standalone {

std::string UsingAddressLine(const std::string& address, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // A four-digit year gives 19 characters, so 32 bytes leave room for the terminator.
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return base::Format("[%s] using address: %s\n", std::string(text), address);
}

void RunDummyPluginLocator(const std::string& address) {
  PrintOut(base::Format("1|2|tcp|%s|grpc\n", address));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    PrintOut(UsingAddressLine(address, std::time(nullptr)));
  }
}

}  // namespace internal::standalone
