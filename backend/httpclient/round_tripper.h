// The one operation every stage of an outgoing call offers: send a request, get its answer.
// The client itself is one; middlewares wrap one around another.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "backend/httpclient/request.h"
#include "base/result.h"

namespace backend::httpclient {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(const Request& req) const = 0;
};

using RoundTripperPtr = std::shared_ptr<const RoundTripper>;

// A round-tripper made from a function, for middlewares and tests.
class RoundTripperFunc : public RoundTripper {
 public:
  using Fn = std::function<base::Result<Response>(const Request&)>;
  explicit RoundTripperFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<Response> RoundTrip(const Request& req) const override { return fn_(req); }

 private:
  Fn fn_;
};

inline RoundTripperPtr MakeRoundTripper(RoundTripperFunc::Fn fn) {
  return std::make_shared<const RoundTripperFunc>(std::move(fn));
}

}  // namespace backend::httpclient
