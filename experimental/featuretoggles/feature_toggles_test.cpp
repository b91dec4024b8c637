/*
 * Pins down how toggle text is split and looked up: untrimmed pieces, empty pieces and
 * case-sensitive names.
 */
#include "experimental/featuretoggles/feature_toggles.h"

#include <gtest/gtest.h>

namespace experimental::featuretoggles {
namespace {

TEST(FeatureTogglesTest, SplitsAtCommasWithoutTrimming) {
  auto toggles = FeatureToggles::FromList("a, b");
  EXPECT_TRUE(toggles.IsEnabled("a"));
  EXPECT_TRUE(toggles.IsEnabled(" b"));
  EXPECT_FALSE(toggles.IsEnabled("b"));
  EXPECT_EQ(toggles.Enabled().size(), 2u);
}

TEST(FeatureTogglesTest, EmptyPiecesAndEmptyText) {
  // The adjacent commas in "x,,y" enclose an empty piece, which is stored as a name; empty text
  // skips the split altogether.
  EXPECT_TRUE(FeatureToggles::FromList("x,,y").IsEnabled(""));
  EXPECT_TRUE(FeatureToggles::FromList("").Enabled().empty());
  EXPECT_FALSE(
      FeatureToggles::FromList("ttlPluginInstanceManager").IsEnabled("ttlplugininstancemanager"));
}

}  // namespace
}  // namespace experimental::featuretoggles
