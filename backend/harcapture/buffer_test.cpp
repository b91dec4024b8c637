/*
 * Checks the capture buffer through the JSON it produces: most tests add exchanges or
 * interactions, serialize the buffer, parse the text again and look at single members. They pin
 * the member order, the masking, the 8 MiB cut of a body, the 32 MiB budget and the mapping of
 * database queries. The last test runs the middleware around a fake transport, so the path from a
 * request to its recorded entry is covered without a network.
 */
#include "backend/harcapture/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/harcapture/capture_middleware.h"
#include "base/json_value.h"

namespace backend::harcapture {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::json::Value Doc(const Buffer& b) {
  auto text = b.ToHARString();
  EXPECT_TRUE(text.ok());
  // A failed serialization parses "null" instead, so the helper reports the failure without
  // reading the value of an error result.
  auto doc = base::json::Parse(text.ok() ? *text : "null");
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? *doc : base::json::Value();
}

// The reference points into doc, so the caller must keep the document in a variable for as long as
// the entry is used.
const base::json::Value& EntryAt(const base::json::Value& doc, size_t i) {
  return doc.Find("log")->Find("entries")->as_array().at(i);
}

const base::Time kStart = base::Time::FromUnixNanos(1700000000123456000);

// Compares the whole text, because a parsed document would hide a change in member order or
// escaping.
TEST(HARBuffer, DocumentKeepsItsKeyOrderAndEscapes) {
  Buffer b;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://cube:4000/cubejs-api/v1/load";
  req.header.Set("Content-Type", "application/json");
  req.body = R"({"q":"<&>"})";
  httpclient::Response resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  resp.header.Set("Content-Type", "application/json");
  resp.body = "{}";
  // 1500 microseconds must appear as 1.5 in both time and wait.
  b.AddEntry(req, DrainRequestBody(req), &resp, {}, kStart, std::chrono::microseconds(1500));
  auto text = b.ToHARString();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"log":{"version":"1.2","creator":{"name":"orvane-plugin-sdk","version":"1.0"},)"
      R"("entries":[{"startedDateTime":"2023-11-14T22:13:20.123456Z","time":1.5,)"
      R"("request":{"method":"POST","url":"http://cube:4000/cubejs-api/v1/load",)"
      R"("httpVersion":"HTTP/1.1","headers":[{"name":"Content-Type","value":"application/json"}],)"
      R"("queryString":[],"cookies":[],"postData":{"mimeType":"application/json",)"
      R"("text":"{\"q\":\"\u003c\u0026\u003e\"}"},"bodySize":11,"headersSize":-1},)"
      R"("response":{"status":200,"statusText":"200 OK","httpVersion":"HTTP/1.1",)"
      R"("headers":[{"name":"Content-Type","value":"application/json"}],"cookies":[],)"
      R"("content":{"size":2,"mimeType":"application/json","text":"{}"},"redirectURL":"",)"
      R"("bodySize":2,"headersSize":-1},"cache":{},"timings":{"send":0,"wait":1.5,"receive":0}}]}})");
}

TEST(HARBuffer, RedactsHeadersCookiesAndQueryParameters) {
  Buffer b;
  httpclient::Request req;
  // "Token" has a capital to prove that matching ignores case, and "keep" is an ordinary parameter
  // that must come through unchanged.
  req.url = "http://cube/x?api_key=abc&Token=t1&keep=1&key=k";
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("X-Api-Key", "k2");
  req.header.Set("Cookie", "session=s1; theme=dark");
  req.header.Set("X-Trace", "visible");
  httpclient::Response resp;
  resp.status_code = 302;
  resp.status = "302 Found";
  resp.header.Add("Set-Cookie", "sid=abc; Path=/");
  resp.header.Set("Location", "http://cube/y");
  b.AddEntry(req, {}, &resp, {}, kStart, {});
  auto text = b.ToHARString();
  ASSERT_TRUE(text.ok());
  // Searches the raw text, so a value that leaks into any member is found. "=k" stands for the
  // value of key, since a bare "k" would also match harmless words such as "keep".
  for (const char* secret : {"abc", "t1", "Bearer", "k2", "s1", "dark", "=k"}) {
    EXPECT_THAT(*text, Not(HasSubstr(secret))) << secret;
  }
  base::json::Value doc = Doc(b);
  const base::json::Value& r = *EntryAt(doc, 0).Find("request");
  EXPECT_EQ(r.Find("url")->as_string(),
            "http://cube/x?api_key=REDACTED&Token=REDACTED&keep=1&key=REDACTED");
  auto pairs = [](const base::json::Value& list) {
    std::vector<std::string> out;
    for (const auto& nv : list.as_array()) {
      out.push_back(nv.Find("name")->as_string() + "=" + nv.Find("value")->as_string());
    }
    return out;
  };
  EXPECT_THAT(
      pairs(*r.Find("queryString")),
      ::testing::ElementsAre("api_key=REDACTED", "Token=REDACTED", "keep=1", "key=REDACTED"));
  // The headers come out sorted by name, not in the order they were set: Cookie was set after
  // X-Api-Key but precedes it here.
  EXPECT_THAT(pairs(*r.Find("headers")),
              ::testing::ElementsAre("Authorization=REDACTED", "Cookie=REDACTED",
                                     "X-Api-Key=REDACTED", "X-Trace=visible"));
  EXPECT_THAT(pairs(*r.Find("cookies")),
              ::testing::ElementsAre("session=REDACTED", "theme=REDACTED"));
  const base::json::Value& out = *EntryAt(doc, 0).Find("response");
  EXPECT_THAT(pairs(*out.Find("cookies")), ::testing::ElementsAre("sid=REDACTED"));
  EXPECT_EQ(out.Find("redirectURL")->as_string(), "http://cube/y");
}

TEST(HARBuffer, BodiesAreCutAt8MiBAndBinaryIsBase64) {
  Buffer b;
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://cube/load";
  // Ten bytes over the limit are enough to mark the request as cut: bodySize becomes -1 while the
  // text holds exactly kMaxBodyBytes.
  req.body = std::string(kMaxBodyBytes + 10, 'q');
  httpclient::Response big;
  big.status_code = 200;
  big.body = std::string(size_t{10} << 20, 'a');
  b.AddEntry(req, DrainRequestBody(req), &big, {}, kStart, {});
  EXPECT_EQ(big.body.size(), size_t{10} << 20);  // the caller keeps all of it

  httpclient::Response binary;
  binary.status_code = 200;
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end after one byte.
  binary.body = std::string("\xff\x00\x01", 3);
  b.AddEntry(httpclient::Request{}, {}, &binary, {}, kStart, {});
  // A transport failure has no response, so this entry shows the defaults that the last checks
  // expect.
  b.AddEntry(httpclient::Request{}, {}, nullptr, base::NewError("dial tcp: refused"), kStart, {});

  base::json::Value doc = Doc(b);
  const base::json::Value& first = EntryAt(doc, 0);
  EXPECT_EQ(first.Find("request")->Find("bodySize")->as_number(), -1);
  EXPECT_EQ(first.Find("request")->Find("postData")->Find("text")->as_string().size(),
            kMaxBodyBytes);
  EXPECT_EQ(first.Find("response")->Find("bodySize")->as_number(), -1);
  // 8 MiB is 8 * 1024 * 1024 = 8388608; content size counts what was captured, not the 10 MiB
  // received.
  EXPECT_EQ(first.Find("response")->Find("content")->Find("size")->as_number(), 8388608);
  EXPECT_EQ(first.Find("response")->Find("content")->Find("text")->as_string().size(),
            kMaxBodyBytes);
  const base::json::Value& content = *EntryAt(doc, 1).Find("response")->Find("content");
  // The bytes FF 00 01 split into the six-bit values 63, 48, 0 and 1, which base64 writes as
  // "/wAB".
  EXPECT_EQ(content.Find("text")->as_string(), "/wAB");
  EXPECT_EQ(content.Find("encoding")->as_string(), "base64");
  const base::json::Value& failed = EntryAt(doc, 2);
  EXPECT_EQ(failed.Find("comment")->as_string(), "transport error: dial tcp: refused");
  EXPECT_EQ(failed.Find("response")->Find("status")->as_number(), 0);
  // Null, unlike an empty list, shows that no response was there to read headers from.
  EXPECT_TRUE(failed.Find("response")->Find("headers")->is_null());
  EXPECT_TRUE(failed.Find("response")->Find("cookies")->is_null());
  EXPECT_EQ(failed.Find("response")->Find("bodySize")->as_number(), -1);
}

TEST(HARBuffer, PayloadBeyond32MiBKeepsMetadataOnly) {
  Buffer b;
  httpclient::Response resp;
  resp.status_code = 200;
  resp.body = std::string(kMaxBodyBytes, 'a');
  // The first four bodies use up the 32 MiB to the byte, so the fifth is the first to lose its
  // text.
  for (int i = 0; i < 5; ++i) b.AddEntry(httpclient::Request{}, {}, &resp, {}, kStart, {});
  Interaction q;
  q.Kind = "sql.query";
  q.Args = {"1", "2"};
  q.Statement = "SELECT 1";
  // No budget is left, so even this tiny payload is dropped: 8 bytes of statement, 2 of arguments
  // and the short result summary.
  b.AddQueryInteraction(q);
  ASSERT_EQ(b.Len(), 6u);
  base::json::Value doc = Doc(b);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(EntryAt(doc, i).Find("response")->Find("content")->Find("text")->as_string().size(),
              kMaxBodyBytes);
  }
  const base::json::Value& dropped = *EntryAt(doc, 4).Find("response");
  EXPECT_EQ(dropped.Find("content")->Find("text")->as_string(), "");
  // Dropping the text must leave both sizes at the captured length, so a reader still learns how
  // large the body was.
  EXPECT_EQ(dropped.Find("content")->Find("size")->as_number(), 8388608);
  EXPECT_EQ(dropped.Find("bodySize")->as_number(), 8388608);
  const base::json::Value& query = EntryAt(doc, 5);
  EXPECT_EQ(query.Find("request")->Find("postData")->Find("text")->as_string(), "");
  EXPECT_EQ(query.Find("_query")->Find("argsTruncated")->as_bool(), true);
  // The emptied list is left out altogether, so argsTruncated is the only trace of the two
  // arguments.
  EXPECT_EQ(query.Find("_query")->Find("args"), nullptr);
}

TEST(HARBuffer, QueryInteractionsBecomeQueryEntries) {
  Buffer b;
  Interaction ok;
  ok.Kind = "sql.query";
  ok.StartedAt = kStart;
  ok.Duration = std::chrono::milliseconds(2);
  ok.DatasourceUID = "uid1";
  ok.DatasourceType = "postgres";
  // The space checks the query escaping, which turns it into "+" in the address, while refId in
  // the metadata keeps it.
  ok.RefID = "A B";
  ok.Statement = "SELECT 1";
  ok.Args = {"x"};
  ok.FrameCount = 1;
  ok.RowCount = 3;
  b.AddQueryInteraction(ok);
  // Only the error is set, so the address must be made from the fallbacks for kind and data source
  // type.
  Interaction failed;
  failed.Err = "boom";
  b.AddQueryInteraction(failed);
  base::json::Value doc = Doc(b);
  const base::json::Value& e = EntryAt(doc, 0);
  EXPECT_EQ(e.Find("request")->Find("method")->as_string(), "QUERY");
  EXPECT_EQ(e.Find("request")->Find("url")->as_string(), "sql://postgres/uid1?refId=A+B");
  EXPECT_EQ(e.Find("request")->Find("postData")->Find("mimeType")->as_string(), "application/sql");
  EXPECT_EQ(e.Find("response")->Find("content")->Find("text")->as_string(),
            R"({"frameCount":1,"rowCount":3})");
  EXPECT_EQ(e.Find("time")->as_number(), 2);
  auto q = base::json::Marshal(*e.Find("_query"));
  ASSERT_TRUE(q.ok());
  // Marshalling the parsed value lists the keys alphabetically, unlike the buffer's own text,
  // where version comes first. The empty datasourceName is missing because the writer leaves it
  // out.
  EXPECT_EQ(*q, R"({"args":["x"],"datasourceType":"postgres","datasourceUid":"uid1",)"
                R"("frameCount":1,"kind":"sql.query","refId":"A B","rowCount":3,"version":1})");
  const base::json::Value& f = EntryAt(doc, 1);
  EXPECT_EQ(f.Find("request")->Find("url")->as_string(), "query://datasource/");
  EXPECT_EQ(f.Find("comment")->as_string(), "query error: boom");
  EXPECT_EQ(f.Find("response")->Find("status")->as_number(), 0);
  EXPECT_EQ(f.Find("_query")->Find("error")->as_string(), "boom");
}

TEST(HARBuffer, MiddlewareRecordsTheExchangeAndPassesItOn) {
  auto buffer = std::make_shared<Buffer>();
  // The fake transport echoes the request body, so the answer proves that the request passed
  // through the middleware whole.
  auto final = httpclient::MakeRoundTripper([](const httpclient::Request& req) {
    httpclient::Response r;
    r.status_code = 201;
    r.status = "201 Created";
    r.body = "answer to " + req.body;
    return base::Result<httpclient::Response>(std::move(r));
  });
  auto rt = Middleware(buffer)->CreateMiddleware({}, final);
  EXPECT_EQ(Middleware(buffer)->MiddlewareName(), "sdk-har-capture");
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://cube/";
  req.body = "question";
  auto resp = rt->RoundTrip(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "answer to question");
  // The exchange is already in the buffer when RoundTrip returns, so no waiting is needed.
  ASSERT_EQ(buffer->Len(), 1u);
  base::json::Value doc = Doc(*buffer);
  EXPECT_EQ(EntryAt(doc, 0).Find("response")->Find("content")->Find("text")->as_string(),
            "answer to question");
  EXPECT_EQ(EntryAt(doc, 0).Find("request")->Find("postData")->Find("text")->as_string(),
            "question");
}

}  // namespace
}  // namespace backend::harcapture
