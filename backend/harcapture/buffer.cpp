/*
 * Turns HTTP exchanges and reported database queries into HAR entries held in memory until a
 * document is asked for. Both add methods build a complete entry without the lock, masking listed
 * headers and query values and cookie values on the way, and then hand it to Append. Append alone
 * changes the entry list and the retained byte count, under the mutex that the reading methods
 * also take. Serialization works on a copy of the list, so recording can go on while a document is
 * written.
 */
#include "backend/harcapture/buffer.h"

#include <algorithm>
#include <set>

#include "backend/httpclient/url.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace backend::harcapture {

namespace {

const std::set<std::string, std::less<>>& SensitiveHeaders() {
  // Keep these in lower case: IsSensitive folds the name it is given before the lookup, so an
  // entry with a capital would never match.
  static const std::set<std::string, std::less<>> names = {"authorization", "proxy-authorization",
                                                           "cookie", "set-cookie", "x-api-key"};
  return names;
}

const std::set<std::string, std::less<>>& SensitiveParams() {
  static const std::set<std::string, std::less<>> names = {
      "api_key", "apikey",    "api-key",         "access_token", "token",
      "sig",     "signature", "x-amz-signature", "key"};
  return names;
}

// Names match whole and in any case: "Token" hits "token", while "tokens" does not.
bool IsSensitive(const std::set<std::string, std::less<>>& names, std::string_view name) {
  return names.count(base::ToLower(name)) > 0;
}

// The text and encoding of captured bytes in the document.
std::pair<std::string, std::string> EncodeBody(std::string_view bytes) {
  // The cut counts bytes and may split a multi-byte character; the text is then no longer valid
  // UTF-8 and goes out as base64.
  bytes = bytes.substr(0, kMaxBodyBytes);
  if (base::ValidUTF8(bytes)) return {std::string(bytes), ""};
  return {base::Base64Encode(bytes), "base64"};
}

// The time is a copy, so the caller's offset stays; a zero offset gives the form ending in "Z".
std::string Started(base::Time t) {
  t.offset_seconds = 0;
  return base::FormatRFC3339Nano(t);
}

// The count is in nanoseconds: 1500 microseconds are 1,500,000, which gives 1.5.
double Millis(base::Duration d) { return static_cast<double>(d.count()) / 1e6; }

std::vector<NameValue> Headers(const httpclient::Header& header) {
  std::vector<NameValue> out;
  for (const auto& [name, values] : header) {
    bool secret = IsSensitive(SensitiveHeaders(), name);
    // A header with several values yields one pair for each, under the same name.
    for (const std::string& v : values) out.push_back({name, secret ? std::string(kRedacted) : v});
  }
  return out;
}

// "a=1; b=2" as names with redacted values.
std::vector<NameValue> RequestCookies(const httpclient::Header& header) {
  std::vector<NameValue> out;
  for (const std::string& line : header.Values("Cookie")) {
    for (const std::string& part : base::Split(line, ";")) {
      std::string_view pair = base::TrimSpace(part);
      if (pair.empty()) continue;
      std::string_view name = base::TrimSpace(pair.substr(0, pair.find('=')));
      if (!name.empty()) out.push_back({std::string(name), std::string(kRedacted)});
    }
  }
  return out;
}

std::vector<NameValue> ResponseCookies(const httpclient::Header& header) {
  std::vector<NameValue> out;
  for (const std::string& line : header.Values("Set-Cookie")) {
    std::string_view first = line;
    // Attributes follow the first semicolon: "sid=abc; Path=/" leaves "sid=abc". Without a
    // semicolon find returns npos and the whole line stays.
    first = first.substr(0, first.find(';'));
    size_t eq = first.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(first.substr(0, eq));
    if (!name.empty()) out.push_back({std::string(name), std::string(kRedacted)});
  }
  return out;
}

// The address with sensitive query values replaced, and the query pairs likewise.
std::pair<std::string, std::vector<NameValue>> RedactURL(const std::string& raw) {
  std::vector<NameValue> query;
  auto url = httpclient::ParseURL(raw);
  if (!url.ok()) return {raw, query};
  bool changed = false;
  std::vector<std::string> parts;
  // The raw query is split by hand so that order, repeated names and the original escaping survive
  // in the rebuilt address.
  for (const std::string& part : base::Split(url->raw_query, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto name = httpclient::QueryUnescape(part.substr(0, eq));
    auto value = httpclient::QueryUnescape(eq == std::string::npos ? "" : part.substr(eq + 1));
    if (!name.ok() || !value.ok()) {
      parts.push_back(part);
      continue;
    }
    if (IsSensitive(SensitiveParams(), *name)) {
      query.push_back({*name, std::string(kRedacted)});
      // The name goes back as it was escaped on arrival, while the query list gets its decoded
      // form.
      parts.push_back(part.substr(0, eq) + "=" + std::string(kRedacted));
      changed = true;
    } else {
      query.push_back({*name, *value});
      parts.push_back(part);
    }
  }
  // With nothing replaced the address is returned as it came, because rebuilding it could change
  // its spelling.
  if (!changed) return {raw, query};
  url->raw_query = base::Join(parts, "&");
  return {url->String(), query};
}

// Counts text as stored, so a base64 body weighs about a third more than its raw bytes. Headers
// and addresses are not counted.
int64_t PayloadBytes(const Entry& e) {
  int64_t n = static_cast<int64_t>(e.response.content.text.size());
  if (e.request.postData) n += static_cast<int64_t>(e.request.postData->text.size());
  if (e.query) {
    for (const std::string& a : e.query->args) n += static_cast<int64_t>(a.size());
    n += static_cast<int64_t>(e.query->error.size());
  }
  return n;
}

}  // namespace

CapturedBody DrainRequestBody(const httpclient::Request& req) {
  CapturedBody out;
  // A body of exactly kMaxBodyBytes is complete, hence the strict comparison.
  out.truncated = req.body.size() > kMaxBodyBytes;
  out.bytes = req.body.substr(0, kMaxBodyBytes);
  return out;
}

// With a null resp the response keeps its defaults: status 0, absent lists and a bodySize of -1.
void Buffer::AddEntry(const httpclient::Request& req, const CapturedBody& body,
                      const httpclient::Response* resp, const base::Error& err, base::Time started,
                      base::Duration duration) {
  Entry e;
  e.startedDateTime = Started(started);
  e.time = Millis(duration);
  // Only the total is measured, so all of it counts as waiting and the three timings still add up
  // to the entry's time.
  e.timings.wait = e.time;

  HARRequest& r = e.request;
  r.method = req.method;
  auto [url, query] = RedactURL(req.url);
  r.url = std::move(url);
  r.httpVersion = "HTTP/1.1";
  r.headers = Headers(req.header);
  r.queryString = std::move(query);
  r.cookies = RequestCookies(req.header);
  if (!body.bytes.empty()) {
    auto [text, encoding] = EncodeBody(body.bytes);
    r.postData = PostData{req.header.Get("Content-Type"), std::move(text), std::move(encoding)};
  }
  // A cut body reports -1, not the captured length, which would pass for the real size; an empty
  // one reports 0 and has no postData.
  r.bodySize = body.truncated ? -1 : static_cast<int64_t>(body.bytes.size());

  HARResponse& out = e.response;
  if (resp != nullptr) {
    // What the caller read, cut at the capture limit; a failed read counts as cut.
    bool truncated = resp->body.size() > kMaxBodyBytes || static_cast<bool>(resp->body_error);
    std::string_view captured = std::string_view(resp->body).substr(0, kMaxBodyBytes);
    out.status = resp->status_code;
    out.statusText = resp->status;
    out.httpVersion = "HTTP/1.1";
    out.headers = Headers(resp->header);
    out.cookies = ResponseCookies(resp->header);
    auto [text, encoding] = EncodeBody(captured);
    // The size counts captured bytes before encoding: three binary bytes give size 3 beside a
    // base64 text of four characters.
    out.content = Content{static_cast<int64_t>(captured.size()), resp->header.Get("Content-Type"),
                          std::move(text), std::move(encoding)};
    out.redirectURL = resp->header.Get("Location");
    out.bodySize = truncated ? -1 : static_cast<int64_t>(captured.size());
  }
  if (err) e.comment = "transport error: " + err.Message();
  Append(std::move(e));
}

void Buffer::AddQueryInteraction(const Interaction& q) {
  Entry e;
  e.startedDateTime = Started(q.StartedAt);
  e.time = Millis(q.Duration);
  e.timings.wait = e.time;

  // "sql.query" gives "sql"; a kind without a dot is used whole, since find returns npos. An empty
  // kind ends up as "query".
  std::string scheme = q.Kind.substr(0, q.Kind.find('.'));
  if (scheme.empty()) scheme = q.Kind;
  if (scheme.empty()) scheme = "query";
  std::string host = q.DatasourceType.empty() ? "datasource" : q.DatasourceType;
  std::string url = scheme + "://" + host + "/" + q.DatasourceUID;
  if (!q.RefID.empty()) url += "?refId=" + httpclient::QueryEscape(q.RefID);

  HARRequest& r = e.request;
  r.method = "QUERY";
  r.url = std::move(url);
  // Engaged but empty lists are written as [], whereas absent ones would be written as null.
  r.headers.emplace();
  r.queryString.emplace();
  r.cookies.emplace();
  auto [text, encoding] = EncodeBody(q.Statement);
  r.postData = PostData{"application/sql", std::move(text), std::move(encoding)};
  r.bodySize = q.StatementTruncated ? -1 : static_cast<int64_t>(q.Statement.size());

  HARResponse& out = e.response;
  out.headers.emplace();
  out.cookies.emplace();
  if (q.Err.empty()) {
    base::JsonWriter w;
    w.BeginObject().Key("frameCount").Int(q.FrameCount).Key("rowCount").Int(q.RowCount);
    w.EndObject();
    std::string summary = w.Take();
    out.status = 200;
    out.statusText = "OK";
    out.bodySize = static_cast<int64_t>(summary.size());
    // Braced initialization runs left to right, so the size is read before summary is moved from.
    out.content =
        Content{static_cast<int64_t>(summary.size()), "application/json", std::move(summary), ""};
  } else {
    // Status 0 and bodySize -1 stay at their defaults here, so a failed query looks like a failed
    // exchange.
    e.comment = "query error: " + q.Err;
  }

  QueryMeta m;
  m.kind = q.Kind;
  m.datasourceUid = q.DatasourceUID;
  m.datasourceType = q.DatasourceType;
  m.datasourceName = q.DatasourceName;
  m.refId = q.RefID;
  m.args = q.Args;
  m.statementTruncated = q.StatementTruncated;
  m.argsTruncated = q.ArgsTruncated;
  m.frameCount = q.FrameCount;
  m.rowCount = q.RowCount;
  m.error = q.Err;
  e.query = std::move(m);
  Append(std::move(e));
}

void Buffer::Append(Entry e) {
  int64_t payload = PayloadBytes(e);
  std::lock_guard<base::Mutex> lock(mu_);
  // Four bodies of 8 MiB fill the 32 MiB exactly and are kept; a fifth loses its text. A dropped
  // payload is not added to retained_, so a later, smaller entry can still fit.
  if (retained_ + payload <= kMaxRetainedBytes) {
    retained_ += payload;
  } else {
    // Over the budget the entry keeps its sizes and metadata, not its bodies.
    e.response.content.text.clear();
    e.response.content.encoding.clear();
    if (e.request.postData) {
      e.request.postData->text.clear();
      e.request.postData->encoding.clear();
    }
    if (e.query && !e.query->args.empty()) {
      e.query->args.clear();
      // Set only when there were arguments, so a reader can tell dropped ones from a query that
      // had none.
      e.query->argsTruncated = true;
    }
  }
  entries_.push_back(std::move(e));
}

size_t Buffer::Len() const {
  std::lock_guard<base::Mutex> lock(mu_);
  return entries_.size();
}

base::Result<std::string> Buffer::ToHARString() const {
  std::vector<Entry> copy;
  {
    std::lock_guard<base::Mutex> lock(mu_);
    // Copying under the lock and serializing after it keeps recorders waiting for the copy only,
    // not for the JSON.
    copy = entries_;
  }
  return MarshalHAR(copy);
}

}  // namespace backend::harcapture
