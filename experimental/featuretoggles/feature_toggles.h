// Feature flags by name: the set the host enables for one request, and the process-level set
// read from the environment at start-up.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace experimental::featuretoggles {

class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string, std::less<>> enabled)
      : enabled_(std::move(enabled)) {}

  // Splits at every comma without trimming, so "a, b" enables "a" and " b". An empty text
  // enables nothing.
  static FeatureToggles FromList(std::string_view comma_separated);

  bool IsEnabled(std::string_view name) const { return enabled_.find(name) != enabled_.end(); }
  const std::set<std::string, std::less<>>& Enabled() const { return enabled_; }

 private:
  std::set<std::string, std::less<>> enabled_;
};

// The toggle set of the process, read once from "OV_INSTANCE_FEATURE_TOGGLES_ENABLE".
const FeatureToggles& ProcessFeatureToggles();

}  // namespace experimental::featuretoggles
