// The errors an outgoing call fails with, shaped so that classification (status guessing, error
// source, time-outs) can read them: the failed URL request outermost, then the network operation,
// then the system call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace backend::httpclient {

// Get "http://host/x": <cause>. Reports a time-out when its cause does.
class URLError : public base::ErrorValue {
 public:
  URLError(std::string op, std::string url, base::Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  uint32_t Traits() const override;
  std::string_view TypeName() const override { return "*url.Error"; }

  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
  base::Error cause_;
};

// dial tcp 127.0.0.1:1: <cause>; read tcp local->remote: <cause>.
class OpError : public base::ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, base::Error cause)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  uint32_t Traits() const override;
  std::string_view TypeName() const override { return "*net.OpError"; }

 private:
  std::string op_;
  std::string net_;
  std::string source_;
  std::string addr_;
  base::Error cause_;
};

// connect: connection refused. Carries the system error number.
class SyscallError : public base::ErrorValue {
 public:
  SyscallError(std::string syscall, int err_no) : syscall_(std::move(syscall)), errno_(err_no) {}
  std::string Message() const override;
  uint32_t Traits() const override;
  std::string_view TypeName() const override { return "*os.SyscallError"; }
  int err_no() const { return errno_; }

 private:
  std::string syscall_;
  int errno_;
};

// lookup host: no such host.
class DNSError : public base::ErrorValue {
 public:
  DNSError(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string Message() const override { return "lookup " + name_ + ": " + reason_; }
  uint32_t Traits() const override { return base::kTraitNetError; }
  std::string_view TypeName() const override { return "*net.DNSError"; }

 private:
  std::string name_;
  std::string reason_;
};

// The operation name of a method in URL errors: Get, Post, Delete.
std::string URLErrorOp(std::string_view method);

}  // namespace backend::httpclient
