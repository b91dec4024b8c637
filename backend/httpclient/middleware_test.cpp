#include "backend/httpclient/middleware.h"

#include <gtest/gtest.h>

namespace backend::httpclient {
namespace {

// Appends its tag to a request header on the way out and to the answer's body on the way back,
// so the order of both passes shows.
MiddlewarePtr Tagging(std::string name, std::string tag) {
  return NamedMiddlewareFunc(std::move(name), [tag](const Options&, RoundTripperPtr next) {
    return MakeRoundTripper([tag, next](const Request& req) -> base::Result<Response> {
      // The request arrives as const, so the tag goes into a copy and the caller's request stays
      // unchanged.
      Request copy = req;
      copy.header.Add("X-Path", tag);
      auto resp = next->RoundTrip(copy);
      // A failed result holds no response to append to, so it is passed on as it is.
      if (resp.ok()) resp->body += tag;
      return resp;
    });
  });
}

RoundTripperPtr Echo() {
  return MakeRoundTripper([](const Request& req) -> base::Result<Response> {
    Response r;
    r.status_code = 200;
    for (const auto& v : req.header.Values("X-Path")) r.body += v;
    r.body += "|";
    return r;
  });
}

TEST(MiddlewareTest, FirstMiddlewareSeesTheRequestFirst) {
  Options opts;
  auto rt = RoundTripperFromMiddlewares(opts, {Tagging("a", "A"), Tagging("b", "B")}, Echo());
  auto resp = rt->RoundTrip(Request{});
  ASSERT_TRUE(resp.ok());
  // A tags the request before B, Echo answers "AB|", then B appends first on the return because it
  // is the inner stage.
  EXPECT_EQ(resp->body, "AB|BA");
  EXPECT_EQ(Tagging("forward", "F")->MiddlewareName(), "forward");
  auto renamed = NamedMiddleware("renamed", Tagging("a", "A"));
  EXPECT_EQ(renamed->MiddlewareName(), "renamed");
  // Renaming changes only the reported name; the wrapped middleware still adds its own tag.
  EXPECT_EQ(RoundTripperFromMiddlewares(opts, {renamed}, Echo())->RoundTrip(Request{})->body,
            "A|A");
  EXPECT_EQ(MakeMiddleware([](const Options&, RoundTripperPtr n) { return n; })->MiddlewareName(),
            "");
}

TEST(MiddlewareTest, ContextualListGrowsAndStaysWithItsContext) {
  base::Context root;
  EXPECT_TRUE(ContextualMiddlewareFromContext(root).empty());
  auto a = Tagging("a", "A");
  auto b = Tagging("b", "B");
  base::Context one = WithContextualMiddleware(root, {a});
  base::Context two = WithContextualMiddleware(one, {b});
  // Comparing shared pointers compares addresses, so this requires the very middlewares that were
  // attached, in order. Extending one into two must leave one with a single entry.
  EXPECT_EQ(ContextualMiddlewareFromContext(one), (std::vector<MiddlewarePtr>{a}));
  EXPECT_EQ(ContextualMiddlewareFromContext(two), (std::vector<MiddlewarePtr>{a, b}));
  EXPECT_TRUE(ContextualMiddlewareFromContext(root).empty());
}

TEST(MiddlewareTest, ContextualMiddlewareAppliesEachRequestsOwnList) {
  Options opts;
  auto rt =
      RoundTripperFromMiddlewares(opts, {Tagging("outer", "O"), ContextualMiddleware()}, Echo());
  Request plain;
  auto r1 = rt->RoundTrip(plain);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->body, "O|O");

  Request with;
  with.context = WithContextualMiddleware(base::Context(), {Tagging("a", "A"), Tagging("b", "B")});
  auto r2 = rt->RoundTrip(with);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->body, "OAB|BAO");
  EXPECT_EQ(ContextualMiddleware()->MiddlewareName(), kContextualMiddlewareName);

  // A client that takes only some of the context's middlewares, by name.
  auto only_b = RoundTripperFromMiddlewares(opts, {ContextualMiddlewareNamed({"b"})}, Echo());
  auto r3 = only_b->RoundTrip(with);
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->body, "B|B");
  auto none = RoundTripperFromMiddlewares(opts, {ContextualMiddlewareNamed({})}, Echo());
  EXPECT_EQ(none->RoundTrip(with)->body, "|");
}

}  // namespace
}  // namespace backend::httpclient
