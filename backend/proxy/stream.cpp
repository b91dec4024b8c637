/*
 * Opens a TCP connection in non-blocking mode, can run a client TLS session over it, and moves
 * bytes under one deadline and one context. Reads, writes and the handshake are tried first; when
 * the socket is not ready, control goes to Wait, which sleeps in short polls and returns the
 * context's or the deadline's error. DialTCP builds the Stream, StartTLS may add the session,
 * WriteAll and ReadFull carry the exchange, and Detach ends it by giving the connection away. For
 * a TLS stream, Detach moves the session into a thread running Relay, which is bound by neither
 * the context nor the deadline.
 */
#include "backend/proxy/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace backend::proxy {

namespace {

// Bounds each wait, so an end of the context is seen within this time.
constexpr int kSliceMillis = 20;
// Size of the one buffer Relay reads into; each direction holds at most one chunk of it at a time.
constexpr size_t kRelayChunk = 64 * 1024;

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Takes the error number as an argument because SO_ERROR delivers a connect failure without
// setting errno.
base::Error Syscall(std::string_view name, int err) {
  return base::MakeError<base::SimpleError>(
      std::string(name) + ": " + ErrnoText(err), std::vector<base::Error>{},
      base::kTraitNetError |
          (err == ECONNREFUSED ? uint32_t{base::kTraitConnRefused} : uint32_t{0}));
}

// host and port of "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:1080" gives "[::1]"
  // and "1080", and the brackets are then cut off to leave "::1" for the lookup. "host:" is
  // refused because its port is empty.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// What a TLS call that did not complete waits for: POLLIN or POLLOUT; 0 when it failed.
short TLSWants(SSL* ssl, int ret) {
  // A clean close by the peer also ends up as 0 here; callers that must tell it from a failure go
  // on to TLSError.
  int e = SSL_get_error(ssl, ret);
  if (e == SSL_ERROR_WANT_READ) return POLLIN;
  if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}

// Takes the newest error and empties the whole queue, so a second call in a row returns an empty
// text.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason != nullptr ? reason : base::Format("error %d", static_cast<int64_t>(e));
  }
  ERR_clear_error();
  return text;
}

// Pumps bytes both ways between the local socket and the TLS session, until one side closes or
// fails; then closes both.
void Relay(SSLCtxPtr tls_ctx, SSLPtr ssl, base::UniqueFd net, base::UniqueFd local) {
  std::string to_net;    // read from the local side, not yet written into the session
  std::string to_local;  // read from the session, not yet written to the local side
  bool local_eof = false;
  std::vector<char> buf(kRelayChunk);
  // Each pass tries session read, local write, local read and session write, and polls only when
  // none of them moved a byte. A side is read again only once its previous chunk is fully
  // delivered, so a slow receiver holds back the sender instead of growing the buffers.
  while (true) {
    bool progress = false;
    short net_events = 0;
    short local_events = 0;
    if (to_local.empty()) {
      int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        to_local.assign(buf.data(), static_cast<size_t>(n));
        progress = true;
      } else if (short wants = TLSWants(ssl.get(), n)) {
        // A TLS read may have to wait until the socket is writable, and a write until it is
        // readable, so the event comes from the session and not from the kind of call.
        net_events |= wants;
      } else {
        break;  // closed by the peer, or failed
      }
    }
    if (!to_local.empty()) {
      // Without MSG_NOSIGNAL, a send to a closed socket would raise SIGPIPE, which by default ends
      // the process.
      ssize_t n = ::send(local.get(), to_local.data(), to_local.size(), MSG_NOSIGNAL);
      if (n > 0) {
        to_local.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        local_events |= POLLOUT;
      } else {
        break;
      }
    }
    if (to_net.empty() && !local_eof) {
      ssize_t n = ::recv(local.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        to_net.assign(buf.data(), static_cast<size_t>(n));
        progress = true;
      } else if (n == 0) {
        // recv runs only while to_net is empty, so all that the local side sent has already been
        // accepted by SSL_write when its end is seen.
        local_eof = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        local_events |= POLLIN;
      } else {
        break;
      }
    }
    if (!to_net.empty()) {
      int n = SSL_write(ssl.get(), to_net.data(), static_cast<int>(to_net.size()));
      if (n > 0) {
        // Partial writes are enabled in StartTLS, so a full chunk of 65536 bytes can take four
        // calls of one 16384-byte record each. When the call has to wait instead, to_net stays
        // unchanged, because OpenSSL requires the retry to offer the same data.
        to_net.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (short wants = TLSWants(ssl.get(), n)) {
        net_events |= wants;
      } else {
        break;
      }
    }
    if (local_eof && to_net.empty()) break;  // the client closed its end: the stream is done
    // Polling after progress could stall: the session may already hold decrypted bytes for which
    // the socket no longer reports POLLIN.
    if (progress) continue;
    // A side nothing waits for stays out of the poll, so its hang-up cannot spin the loop.
    pollfd fds[2] = {{net_events != 0 ? net.get() : -1, net_events, 0},
                     {local_events != 0 ? local.get() : -1, local_events, 0}};
    // There is no time limit, but at least one descriptor is always waited for: either the session
    // read or the send of to_local was blocked in this pass.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLNVAL) || (fds[1].revents & POLLNVAL)) break;
  }
  // A single call sends the closing alert and does not wait for the peer's. The session and both
  // descriptors are released with the parameters, which Relay owns.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace

std::string NetOpError::Message() const {
  std::string out = op_ + " tcp";
  // An empty address is left out together with its space, as in "dial tcp: i/o timeout".
  if (!addr_.empty()) out += " " + addr_;
  return out + ": " + cause_.Message();
}

uint32_t NetOpError::Traits() const {
  uint32_t t = base::kTraitNetError | base::kTraitNetworkOp;
  // Only the time-out trait is lifted from the cause; its other traits are reached through Unwrap.
  if (base::HasTrait(cause_, base::kTraitTimeout)) t |= base::kTraitTimeout;
  return t;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "Connection refused" becomes "connection refused", but a text whose second character is not
  // above 'Z', such as one starting with an acronym, keeps its capital.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error TimeoutError() {
  return base::MakeError<base::SimpleError>(
      "i/o timeout", std::vector<base::Error>{},
      base::kTraitNetError | base::kTraitTimeout | base::kTraitTemporary);
}

Stream::Stream(base::Context ctx, base::SteadyClock::time_point deadline, base::UniqueFd fd)
    : ctx_(std::move(ctx)), deadline_(deadline), fd_(std::move(fd)) {
  // Everything below relies on this: on a blocking socket, connect, recv or SSL_read could sleep
  // past the deadline without Wait getting control.
  SetNonBlocking(fd_.get());
}

base::Error Stream::Wait(short events) {
  while (true) {
    // The context is looked at before the deadline, so its error wins when both have ended.
    if (ctx_.Done()) return ctx_.Err();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - base::SteadyClock::now());
    if (left.count() <= 0) return TimeoutError();
    pollfd p{fd_.get(), events, 0};
    // The cast above drops fractions of a millisecond, and the added one makes up for it: with 5
    // ms left the poll lasts up to 6, with 500 ms left it is cut to 20.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, kSliceMillis)));
    // An error or hang-up on the socket also counts as ready; the caller's next call on the socket
    // then reports the real cause.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Syscall("poll", errno);
  }
}

base::Result<Stream> Stream::DialTCP(const base::Context& ctx,
                                     base::SteadyClock::time_point deadline, std::string_view addr,
                                     base::Duration keep_alive) {
  auto fail = [&](base::Error cause) {
    return base::MakeError<NetOpError>("dial", std::string(addr), std::move(cause));
  };
  if (ctx.Done()) return fail(ctx.Err());
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return fail(base::NewError(base::Format("address %s: missing port in address", addr)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(base::MakeError<base::SimpleError>(
        base::Format("lookup %s: %s", host, std::string(gai_strerror(rc))),
        std::vector<base::Error>{}, base::kTraitNetError));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Keeps the failure of the latest address tried, which is the one reported when no address
  // connects.
  base::Error last = base::NewError("no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Syscall("socket", errno);
      continue;
    }
    // Built before connect so that the socket is already non-blocking and connect returns
    // EINPROGRESS instead of sleeping. On a failed attempt, leaving the loop body releases the
    // socket.
    Stream s(ctx, deadline, std::move(fd));
    if (::connect(s.fd_.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Syscall("connect", errno);
      continue;
    }
    // Ends the whole dial rather than trying the next address, because the deadline and the
    // context are shared by all of them.
    if (auto err = s.Wait(POLLOUT)) return fail(err);
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(s.fd_.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      last = Syscall("connect", so_error);
      continue;
    }
    // Turns off Nagle's algorithm, so the small messages of a handshake are not held back to be
    // merged.
    int one = 1;
    ::setsockopt(s.fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Whole seconds only: 30 s sets both the idle time and the probe interval to 30, while 500 ms
    // becomes 0 and leaves the probes off.
    int idle =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count());
    if (idle > 0) {
      ::setsockopt(s.fd_.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
      ::setsockopt(s.fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
      ::setsockopt(s.fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof(idle));
    }
    return s;
  }
  return fail(last);
}

// Must directly follow the failed call, since it depends on that call's return value, errno and
// the thread's error queue.
base::Error Stream::TLSError(int ret, std::string_view what) {
  int e = SSL_get_error(ssl_.get(), ret);
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return base::NewError("EOF");
  }
  if (e == SSL_ERROR_SYSCALL) {
    // Saved first, because clearing the queue may change errno.
    int saved = errno;
    ERR_clear_error();
    if (ret == 0 || saved == 0) return base::NewError("unexpected EOF");
    return Syscall(what, saved);
  }
  unsigned long code = ERR_peek_last_error();
  // OpenSSL can also report a connection cut without a closing alert this way; it gets the same
  // text as the system-call case above.
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return base::NewError("unexpected EOF");
  }
  std::string text = OpenSSLErrorText();
  // The reason alone only says that verification failed; the verify result adds why, for example
  // an unknown issuer.
  long verify = SSL_get_verify_result(ssl_.get());
  if (verify != X509_V_OK) {
    text += base::Format(": %s", std::string(X509_verify_cert_error_string(verify)));
  }
  return base::NewError("tls: " + (text.empty() ? std::string("handshake failed") : text));
}

base::Error Stream::StartTLS(const SSLCtxPtr& tls, std::string_view server_name) {
  tls_ctx_ = tls;
  ssl_.reset(SSL_new(tls.get()));
  if (!ssl_) return base::NewError("tls: " + OpenSSLErrorText());
  // The session uses the descriptor without owning it, so fd_ has to stay open as long as the
  // session is in use.
  SSL_set_fd(ssl_.get(), fd_.get());
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string name(server_name);
  // The name is both sent to the server (SNI) and required to match its certificate; without a
  // name, both steps are left out.
  if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl_.get(), name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  while (true) {
    // SSL_get_error also looks at this queue, so a stale entry could make a mere wait look like a
    // failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    if (r == 1) return {};
    if (short wants = TLSWants(ssl_.get(), r)) {
      if (auto err = Wait(wants)) return err;
      continue;
    }
    return TLSError(r, "read");
  }
}

// On an error, a part of the data may already have been sent.
base::Error Stream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // Checked on every pass, since Wait, which also checks it, is not reached while the socket
    // keeps accepting data.
    if (ctx_.Done()) return ctx_.Err();
    if (ssl_) {
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (short wants = TLSWants(ssl_.get(), n)) {
        if (auto err = Wait(wants)) return err;
        continue;
      }
      // Taken before the probe below, which overwrites errno and the error queue.
      base::Error err = TLSError(n, "write");
      // A peer that refused the session after the handshake (under TLS 1.3, a client
      // certificate it does not trust) sent its alert before it closed: the alert is the cause.
      char probe[256];
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), probe, sizeof(probe));
      // Only a protocol error, such as a received alert, replaces the write error; after a clean
      // close, a wait or actual data, the first error stands.
      if (r <= 0 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_SSL) return TLSError(r, "read");
      return err;
    }
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (auto err = Wait(POLLOUT)) return err;
    } else {
      return Syscall("write", errno);
    }
  }
  return {};
}

base::Error Stream::ReadFull(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (ctx_.Done()) return ctx_.Err();
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), buf + got, static_cast<int>(n - got));
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (short wants = TLSWants(ssl_.get(), r)) {
        if (auto err = Wait(wants)) return err;
        continue;
      }
      base::Error err = TLSError(r, "read");
      // "EOF" is kept for a close before the first byte. If 2 of 4 bytes arrived, the result is
      // "unexpected EOF", as on the plain socket below; the comparison depends on TLSError's exact
      // text.
      if (got > 0 && err.Message() == "EOF") return base::NewError("unexpected EOF");
      return err;
    }
    ssize_t r = ::recv(fd_.get(), buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return base::NewError(got == 0 ? "EOF" : "unexpected EOF");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto err = Wait(POLLIN)) return err;
    } else {
      return Syscall("read", errno);
    }
  }
  return {};
}

base::Result<base::UniqueFd> Stream::Detach() && {
  // Without a session the socket itself is handed over, with the constructor's non-blocking mode
  // undone.
  if (!ssl_) {
    SetBlocking(fd_.get());
    return std::move(fd_);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Syscall("socketpair", errno);
  }
  base::UniqueFd mine(pair[0]);
  base::UniqueFd theirs(pair[1]);
  // Only Relay's end is switched, as its loop must never sleep in one direction while the other
  // has work.
  SetNonBlocking(theirs.get());
  // The thread takes over the context, the session and both descriptors, so this Stream cannot be
  // used for I/O afterwards. Nobody joins the thread; it ends when Relay's loop does.
  std::thread(Relay, std::move(tls_ctx_), std::move(ssl_), std::move(fd_), std::move(theirs))
      .detach();
  return mine;  // blocking, as a fresh socket is
}

}  // namespace backend::proxy
