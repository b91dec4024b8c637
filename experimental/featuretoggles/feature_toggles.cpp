/*
 * Turns comma-separated text into a set of names, and builds the process-wide set from an
 * environment variable on first use.
 */
#include "experimental/featuretoggles/feature_toggles.h"

#include <cstdlib>

#include "base/strings.h"

namespace experimental::featuretoggles {

FeatureToggles FeatureToggles::FromList(std::string_view comma_separated) {
  std::set<std::string, std::less<>> enabled;
  if (!comma_separated.empty()) {
    for (auto& name : base::Split(comma_separated, ",")) enabled.insert(std::move(name));
  }
  return FeatureToggles(std::move(enabled));
}

const FeatureToggles& ProcessFeatureToggles() {
  // The lambda runs once, even when several threads call first together; later changes to the
  // environment have no effect.
  static const FeatureToggles toggles = [] {
    const char* value = std::getenv("OV_INSTANCE_FEATURE_TOGGLES_ENABLE");
    return FeatureToggles::FromList(value != nullptr ? value : "");
  }();
  return toggles;
}

}  // namespace experimental::featuretoggles
