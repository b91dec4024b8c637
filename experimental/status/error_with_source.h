// An error marked with the source of the failure. Matching by source lets callers ask "is any
// error in this chain a downstream one?" without knowing the wrapped errors.
#pragma once

#include "base/error.h"
#include "experimental/status/source.h"

namespace experimental::status {

class ErrorWithSource : public base::ErrorValue {
 public:
  ErrorWithSource(base::Error err, Source source)
      : err_(std::move(err)), source_(std::move(source)) {}

  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  bool Matches(const base::ErrorValue& target) const override;
  std::string_view TypeName() const override { return "backend.ErrorWithSource"; }

  const Source& ErrorSource() const { return source_; }
  const base::Error& Wrapped() const { return err_; }

 private:
  base::Error err_;
  Source source_;
};

base::Error NewErrorWithSource(base::Error err, Source source);
// Marks err as caused downstream / by the plugin; an empty err stays empty.
base::Error DownstreamError(base::Error err);
base::Error PluginError(base::Error err);
// The first error with source in the chain, or null.
const ErrorWithSource* FindErrorWithSource(const base::Error& err);
// Whether err is, or wraps, an error with this source.
bool HasSource(const base::Error& err, const Source& source);

}  // namespace experimental::status
