// The dummy plugin locator: a process that the host started while a standalone server runs. It
// hands the host the server's address in its handshake line and then only idles.
#pragma once

#include <ctime>
#include <string>

namespace internal::standalone {

// Prints "1|2|tcp|<address>|grpc", then "[<local time>] using address: <address>" every 10
// seconds, forever.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

// "[2006-01-02 15:04:05] using address: <address>\n", the time in the local zone.
std::string UsingAddressLine(const std::string& address, std::time_t now);

}  // namespace internal::standalone
