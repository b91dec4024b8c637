// The capture of one query: the HAR entries of its outgoing HTTP exchanges and recorded query
// interactions, with secrets redacted, bodies cut at 8 MiB and at most 32 MiB of payload kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/harcapture/har.h"
#include "backend/harcapture/interaction.h"
#include "backend/httpclient/request.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace backend::harcapture {

inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;
inline constexpr int64_t kMaxRetainedBytes = int64_t{32} << 20;
inline constexpr std::string_view kRedacted = "REDACTED";

// A body as captured: at most kMaxBodyBytes of it, and whether that is less than all of it.
struct CapturedBody {
  std::string bytes;
  bool truncated = false;
};

// The request's body as captured; the request itself keeps its whole body.
CapturedBody DrainRequestBody(const httpclient::Request& req);

class Buffer {
 public:
  // An outgoing exchange; response is null when the exchange failed with err.
  void AddEntry(const httpclient::Request& req, const CapturedBody& body,
                const httpclient::Response* resp, const base::Error& err, base::Time started,
                base::Duration duration);
  void AddQueryInteraction(const Interaction& q);
  size_t Len() const;
  base::Result<std::string> ToHARString() const;

 private:
  void Append(Entry e);

  mutable base::Mutex mu_;
  std::vector<Entry> entries_;
  int64_t retained_ = 0;
};

}  // namespace backend::harcapture
