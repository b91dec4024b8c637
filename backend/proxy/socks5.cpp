/*
 * Runs the client's half of the SOCKS5 handshake and classifies how a dial ended. Socks5Connect
 * goes in lockstep: it offers one method, logs in through Authenticate if that was chosen, then
 * sends the connect request, reading each answer to its exact length so that no tunnel byte is
 * lost or left over. DialOutcomeCode works later from the error's message alone, so the texts
 * produced here and the texts it searches for must stay the same.
 */
#include "backend/proxy/socks5.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>

#include "base/format.h"

namespace backend::proxy {

namespace {

constexpr uint8_t kVersion = 0x05;
// The login exchange has its own version number, 1, not the 5 of the other messages.
constexpr uint8_t kAuthVersion = 0x01;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kUserPass = 0x02;
constexpr uint8_t kNoAcceptable = 0xFF;
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kIPv4 = 0x01;
constexpr uint8_t kDomain = 0x03;
constexpr uint8_t kIPv6 = 0x04;

// The index is the reply code. DialOutcomeCode searches for these same strings, so a change here
// needs one there.
constexpr std::array<std::string_view, 9> kReplyTexts = {"succeeded",
                                                         "general SOCKS server failure",
                                                         "connection not allowed by ruleset",
                                                         "network unreachable",
                                                         "host unreachable",
                                                         "connection refused",
                                                         "TTL expired",
                                                         "command not supported",
                                                         "address type not supported"};

// Without the size test the subtraction would wrap around and substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// High byte first, as the protocol requires: 4000 is 0x0FA0 and goes out as 0x0F, 0xA0.
void PutPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// Expects both lengths to be 1 to 255, which Socks5Connect checks first; 256 would be cut to a
// length byte of 0. For "uid1" and "secret" the message is 1, 4, "uid1", 6, "secret": 13 bytes.
base::Error Authenticate(Stream& stream, const SocksAuth& auth) {
  std::string msg;
  msg.push_back(static_cast<char>(kAuthVersion));
  msg.push_back(static_cast<char>(auth.Username.size()));
  msg += auth.Username;
  msg.push_back(static_cast<char>(auth.Password.size()));
  msg += auth.Password;
  if (auto err = stream.WriteAll(msg)) return err;
  uint8_t reply[2];
  if (auto err = stream.ReadFull(reply, 2)) return err;
  if (reply[0] != kAuthVersion) {
    return base::Errorf("invalid username/password version %d", static_cast<int64_t>(reply[0]));
  }
  if (reply[1] != 0) return base::NewError("username/password authentication failed");
  return {};
}

}  // namespace

std::string SocksReplyText(uint8_t rep) {
  // Codes 0 to 8 have a text; 9 gives "unknown code: 9", whose number DialOutcomeCode reads back.
  if (rep < kReplyTexts.size()) return std::string(kReplyTexts[rep]);
  return base::Format("unknown code: %d", static_cast<int64_t>(rep));
}

base::Error Socks5Connect(Stream& stream, std::string_view host, uint16_t port,
                          const std::optional<SocksAuth>& auth) {
  // Credentials with both parts empty count as none; with just one part empty they are refused
  // below.
  bool with_auth = auth && (!auth->Username.empty() || !auth->Password.empty());
  if (with_auth) {
    // Both must fit their one length byte; an empty one cannot be sent either.
    if (auth->Username.empty() || auth->Username.size() > 255 || auth->Password.empty() ||
        auth->Password.size() > 255) {
      return base::NewError("invalid username/password");
    }
  }
  // Offers exactly one method, so the message is 5, 1, 2 with credentials and 5, 1, 0 without.
  std::string hello = {static_cast<char>(kVersion), 1,
                       static_cast<char>(with_auth ? kUserPass : kNoAuth)};
  if (auto err = stream.WriteAll(hello)) return err;
  uint8_t chosen[2];
  if (auto err = stream.ReadFull(chosen, 2)) return err;
  if (chosen[0] != kVersion) {
    return base::Errorf("unexpected protocol version %d", static_cast<int64_t>(chosen[0]));
  }
  if (chosen[1] == kNoAcceptable) return base::NewError("no acceptable authentication methods");
  // A request for a login that was not offered falls to the next branch and is reported as
  // unsupported.
  if (chosen[1] == kUserPass && with_auth) {
    if (auto err = Authenticate(stream, *auth)) return err;
  } else if (chosen[1] != kNoAuth) {
    return base::Errorf("unsupported authentication method %d", static_cast<int64_t>(chosen[1]));
  }

  std::string req = {static_cast<char>(kVersion), static_cast<char>(kConnect), 0};
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string name(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    req.push_back(static_cast<char>(kIPv4));
    // inet_pton already stores the address in network order, so its bytes are sent unchanged.
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    req.push_back(static_cast<char>(kIPv6));
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    // The length must fit one byte. "cube.internal" is sent as type 3, length 13, then the name.
    if (name.empty() || name.size() > 255) return base::NewError("FQDN too long");
    req.push_back(static_cast<char>(kDomain));
    req.push_back(static_cast<char>(name.size()));
    req += name;
  }
  PutPort(req, port);
  if (auto err = stream.WriteAll(req)) return err;

  // Version, reply code, a reserved byte and the address type; the type decides how much follows.
  uint8_t head[4];
  if (auto err = stream.ReadFull(head, 4)) return err;
  if (head[0] != kVersion) {
    return base::Errorf("unexpected protocol version %d", static_cast<int64_t>(head[0]));
  }
  // Checked before the address is read, so a refusal is reported even if the proxy sends nothing
  // more.
  if (head[1] != 0) return base::NewError("unknown error " + SocksReplyText(head[1]));
  size_t addr_len = 0;
  switch (head[3]) {
    case kIPv4:
      addr_len = 4;
      break;
    case kIPv6:
      addr_len = 16;
      break;
    case kDomain: {
      uint8_t len = 0;
      if (auto err = stream.ReadFull(&len, 1)) return err;
      addr_len = len;
      break;
    }
    default:
      return base::Errorf("unknown address type %d", static_cast<int64_t>(head[3]));
  }
  // The bound address and port: read whole, then ignored.
  uint8_t bound[255 + 2];
  // The count must be exact: bytes left unread would look like the target's first data. A 4-byte
  // name means reading 6 bytes here, port included.
  return stream.ReadFull(bound, addr_len + 2);
}

std::string DialOutcomeCode(const base::Error& err) {
  if (!err) return "0";
  if (!base::HasTrait(err, base::kTraitNetworkOp)) return "dial_error";
  std::string text = err.Message();
  static constexpr std::pair<std::string_view, std::string_view> kByText[] = {
      {"general SOCKS server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"TTL expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"}};
  // Searched anywhere in the message, because the cause sits behind the operation and path. A TCP
  // connect refused by the proxy's host therefore also yields "5".
  for (const auto& [needle, code] : kByText) {
    if (text.find(needle) != std::string::npos) return std::string(code);
  }
  // Matches both a plain "EOF" and "unexpected EOF".
  if (EndsWith(text, "EOF")) return "eof_error";
  if (EndsWith(text, "i/o timeout")) return "io_timeout_error";
  if (EndsWith(text, "context canceled") || EndsWith(text, "operation was canceled")) {
    return "context_canceled_error";
  }
  static const re2::RE2 kUnknownCode(R"(unknown code: (\d+))");
  std::string number;
  // Reply code 254 has no text of its own and comes out as "254".
  if (re2::RE2::PartialMatch(text, kUnknownCode, &number)) return number;
  return "socks_unknown_error";
}

}  // namespace backend::proxy
