#include "backend/httpclient/url.h"

#include <gtest/gtest.h>

#include "backend/httpclient/header.h"

namespace backend::httpclient {
namespace {

struct ParseCase {
  std::string raw;
  std::string scheme, host, path, opaque, query, error;
};

TEST(URLTest, ParsesTheFormsConfiguredAddressesTake) {
  const ParseCase cases[] = {
      {"http://localhost:4000", "http", "localhost:4000", "", "", "", ""},
      {"HTTPS://cube.example.com/base/", "https", "cube.example.com", "/base/", "", "", ""},
      {"http://user:pw@h:1/p?q=1", "http", "h:1", "/p", "", "q=1", ""},
      {"http://[::1]:4000/x", "http", "[::1]:4000", "/x", "", "", ""},
      // A host:port text parses with the host name as its scheme.
      {"localhost:4000", "localhost", "", "", "4000", "", ""},
      {"cube.example.com", "", "", "cube.example.com", "", "", ""},
      {"http://", "http", "", "", "", "", ""},
      {"tag-values?key=a&x=%20", "", "", "tag-values", "", "key=a&x=%20", ""},
      {"://x", "", "", "", "", "", "parse \"://x\": missing protocol scheme"},
      {"1.2.3.4:80", "", "", "", "", "",
       "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://h:port", "", "", "", "", "",
       "parse \"http://h:port\": invalid port \":port\" after host"},
      {"http://[::1", "", "", "", "", "", "parse \"http://[::1\": missing ']' in host"},
      {"http://my host/", "", "", "", "", "",
       "parse \"http://my host/\": invalid character \" \" in host name"},
      {"http://h/%zz", "", "", "", "", "", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "", "", "", "", "",
       "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->raw_query, c.query);
  }
}

TEST(URLTest, HostPartsAndTextForm) {
  auto u = ParseURL("https://a@[::1]:8443/p?x=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->String(), "https://a@[::1]:8443/p?x=1#f");
  u->raw_query = "query=%7B%7D";
  EXPECT_EQ(u->String(), "https://a@[::1]:8443/p?query=%7B%7D#f");
  auto plain = ParseURL("http://h");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Hostname(), "h");
  EXPECT_EQ(plain->Port(), "");
}

TEST(URLTest, RedactionHidesOnlyThePassword) {
  EXPECT_EQ(RedactedURL("http://admin:s3cret@cube:4000/x?q=1"),
            "http://admin:xxxxx@cube:4000/x?q=1");
  EXPECT_EQ(RedactedURL("http://admin@cube/x"), "http://admin@cube/x");
  EXPECT_EQ(RedactedURL("http://cube/x"), "http://cube/x");
  EXPECT_EQ(RedactedURL("not a url:"), "not a url:");
}

TEST(URLTest, FormEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(QueryEscape("{\"m\":[\"x.y\"]}"), "%7B%22m%22%3A%5B%22x.y%22%5D%7D");
  EXPECT_EQ(QueryEscape("\xc3\xa9/+&="), "%C3%A9%2F%2B%26%3D");
  auto back = QueryUnescape("%7B%22m%22%3A+1%7d");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{\"m\": 1}");
  EXPECT_FALSE(QueryUnescape("%zz").ok());
  EXPECT_FALSE(QueryUnescape("abc%4").ok());
}

TEST(URLTest, QueryParsingKeepsOrderAndDropsBrokenPairs) {
  auto [values, err] = ParseQuery("key=a%20b&filters=%5B%5D&key=second&bad=%zz&flag");
  EXPECT_TRUE(err);
  EXPECT_EQ(values.Get("key"), "a b");
  EXPECT_EQ(values.Get("filters"), "[]");
  EXPECT_TRUE(values.Has("flag"));
  EXPECT_FALSE(values.Has("bad"));
  EXPECT_EQ(values.pairs().size(), 4u);
  auto [semi, semi_err] = ParseQuery("a=1;b=2&c=3");
  ASSERT_TRUE(semi_err);
  EXPECT_EQ(semi_err.Message(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.Get("c"), "3");

  Values v;
  v.Add("query", "{\"a\": 1}");
  v.Add("b", "2");
  EXPECT_EQ(v.Encode(), "b=2&query=%7B%22a%22%3A+1%7D");
}

TEST(HeaderTest, NamesAreCanonicalAndValuesOrdered) {
  Header h;
  h.Set("content-type", "application/json");
  h.Add("X-CUSTOM-id", "1");
  h.Add("x-custom-ID", "2");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Values("X-Custom-Id"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-Custom-Id", "3");
  EXPECT_EQ(h.Values("x-custom-id"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

}  // namespace
}  // namespace backend::httpclient
