/*
 * Settles the application version with the host and formats the line that announces the plugin's
 * address; both functions are pure.
 */
#include "internal/processprotocol/handshake.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/strings.h"

namespace internal::processprotocol {

VersionChoice NegotiateVersion(std::string_view host_list, std::vector<int> offered) {
  VersionChoice choice;
  std::vector<int64_t> host_versions;
  // An empty list is not reported as invalid; it matches nothing, so the lowest offered version
  // wins.
  if (!host_list.empty()) {
    for (const std::string& piece : base::Split(host_list, ",")) {
      auto v = base::ParseInt(piece);
      if (!v.ok()) {
        choice.invalid_pieces.push_back(piece);
        continue;
      }
      host_versions.push_back(*v);
    }
  }
  // Descending order makes the first match the highest: with 1, 2, 3 offered and "1,2" listed, 3
  // misses and 2 is returned.
  std::sort(offered.begin(), offered.end(), std::greater<>());
  for (int version : offered) {
    // Every step records the version, so that the lowest one is left when nothing matches.
    choice.version = version;
    if (std::find(host_versions.begin(), host_versions.end(), version) != host_versions.end()) {
      return choice;
    }
  }
  return choice;
}

std::string FormatHandshakeLine(const HandshakeLine& line) {
  // Without TLS the sixth field is empty but its separator stays.
  std::string out = base::Format("%d|%d|%s|%s|%s|%s", kCoreProtocolVersion, line.app_version,
                                 line.network, line.address, line.protocol, line.server_cert);
  if (line.multiplex_field) out += "|true";
  return out;
}

}  // namespace internal::processprotocol
