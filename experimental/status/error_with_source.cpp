/*
 * Marks errors with a source by wrapping them, and searches chains of wrapped errors for such
 * marks.
 */
#include "experimental/status/error_with_source.h"

namespace experimental::status {

bool ErrorWithSource::Matches(const base::ErrorValue& target) const {
  const auto* other = dynamic_cast<const ErrorWithSource*>(&target);
  // Compares only the sources, so a marked error can stand as a pattern for others.
  return other != nullptr && other->source_ == source_;
}

base::Error NewErrorWithSource(base::Error err, Source source) {
  if (!err) return err;
  return base::MakeError<ErrorWithSource>(std::move(err), std::move(source));
}

base::Error DownstreamError(base::Error err) {
  return NewErrorWithSource(std::move(err), Source::Downstream());
}

base::Error PluginError(base::Error err) {
  return NewErrorWithSource(std::move(err), Source::Plugin());
}

const ErrorWithSource* FindErrorWithSource(const base::Error& err) {
  return base::As<ErrorWithSource>(err);
}

bool HasSource(const base::Error& err, const Source& source) {
  // Goes past a mark of another source: a downstream mark inside a plugin mark is still found
  // here.
  for (const base::ErrorValue* e : base::Chain(err)) {
    const auto* ews = dynamic_cast<const ErrorWithSource*>(e);
    if (ews != nullptr && ews->ErrorSource() == source) return true;
  }
  return false;
}

}  // namespace experimental::status
