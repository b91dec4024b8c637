// The dummy plugin locator: a process that the host started while a standalone server runs. It
// hands the host the server's address in its handshake line and then only idles.
#pragma once

#include <string>

namespace internal::standalone {

// Prints "1|2|tcp|<address>|grpc", then "[<local time>] using address: <address>" every 10
// seconds, forever.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

}  // namespace internal::standalone
