/*
 * Runs the header operations through two request types, one holding a map of strings and the other
 * a map of value lists. Each test fills Headers by hand, calls the member functions, and checks
 * both the canonical view they return and the raw keys left in the map.
 */
#include "backend/http_headers.h"

#include <gtest/gtest.h>

#include "backend/data.h"
#include "backend/resource.h"

namespace backend {
namespace {

TEST(StringMapHeadersTest, GetHTTPHeaders) {
  QueryDataRequest req;
  req.Headers = {
      {"http_X-Custom-Id", "abc"},
      {"X-Custom-Id", "ignored without the prefix"},
      {"authorization", "Bearer t"},
      {"x-id-token", "id"},
      {"Cookie", "a=b"},
      {"http_accept", "text/csv"},
      {"FromAlert", "true"},
  };
  auto h = req.GetHTTPHeaders();
  EXPECT_EQ(h.Values("X-Custom-Id"), std::vector<std::string>{"abc"});
  EXPECT_EQ(h.Get("Authorization"), "Bearer t");
  EXPECT_EQ(h.Get("X-Id-Token"), "id");
  EXPECT_EQ(h.Get("Cookie"), "a=b");
  EXPECT_EQ(h.Get("Accept"), "text/csv");
  EXPECT_FALSE(h.Has("FromAlert"));
  // Seven entries go in and five come out: the unprefixed X-Custom-Id and FromAlert are dropped,
  // while authorization, x-id-token and Cookie count without the prefix.
  EXPECT_EQ(h.size(), 5u);
  // Keys are canonical.
  EXPECT_EQ(h.entries().count("X-Custom-Id"), 1u);
  EXPECT_EQ(req.GetHTTPHeader("x-custom-id"), "abc");
  EXPECT_EQ(req.GetHTTPHeader("missing"), "");
}

TEST(StringMapHeadersTest, SetAndDelete) {
  QueryDataRequest req;
  req.SetHTTPHeader("X-Mixed-CASE", "v");
  EXPECT_EQ(req.Headers.count("http_X-Mixed-CASE"), 1u);
  EXPECT_EQ(req.GetHTTPHeader("X-Mixed-Case"), "v");
  req.DeleteHTTPHeader("x-mixed-case");
  EXPECT_TRUE(req.Headers.empty());

  // Only one entry goes per call, prefixed or not.
  req.Headers = {{"Authorization", "a"}, {"http_Authorization", "b"}};
  req.DeleteHTTPHeader("authorization");
  EXPECT_EQ(req.Headers.size(), 1u);
  req.DeleteHTTPHeader("authorization");
  EXPECT_TRUE(req.Headers.empty());
}

TEST(ListMapHeadersTest, MergesKeysThatDifferOnlyInCase) {
  CallResourceRequest req;
  req.Headers = {{"accept", {"a"}}, {"Accept", {"b", "c"}}, {"X-Other", {"x"}}};
  auto h = req.GetHTTPHeaders();
  EXPECT_EQ(h.Values("Accept").size(), 3u);
  // A lookup gives the first of the merged values, whatever the case of the name asked for.
  EXPECT_EQ(req.GetHTTPHeader("ACCEPT"), h.Values("Accept").front());
  req.SetHTTPHeader("x-New", "n");
  EXPECT_EQ(req.Headers.at("x-New"), std::vector<std::string>{"n"});
  req.DeleteHTTPHeader("X-NEW");
  EXPECT_EQ(req.Headers.count("x-New"), 0u);
  req.DeleteHTTPHeader("accept");
  // Three keys plus x-New, less x-New and one of the two accept spellings, leave two.
  EXPECT_EQ(req.Headers.size(), 2u);
}

}  // namespace
}  // namespace backend
