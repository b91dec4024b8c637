// Who is to blame for a failure: the plugin itself or something downstream of it (the data
// source's server, the network, a cancelled request). Metrics and logs report it per call.
#pragma once

#include <string>
#include <string_view>

namespace experimental::status {

class Source {
 public:
  Source() = default;
  explicit Source(std::string text) : text_(std::move(text)) {}

  static Source Plugin() { return Source("plugin"); }
  static Source Downstream() { return Source("downstream"); }

  // The text as stored, possibly empty or unknown.
  const std::string& Text() const { return text_; }
  bool IsValid() const { return text_ == "plugin" || text_ == "downstream"; }
  bool IsDownstream() const { return text_ == "downstream"; }
  // The text of a valid source; "plugin" for anything else.
  std::string String() const { return IsValid() ? text_ : "plugin"; }

  friend bool operator==(const Source&, const Source&) = default;

 private:
  std::string text_;
};

}  // namespace experimental::status
