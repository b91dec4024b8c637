/*
 * Writes HAR entries as one JSON text by streaming members to a writer in a fixed order.
 * MarshalHAR opens the log, passes each entry's parts to the static-like helpers above it and
 * closes the log again; the helpers share that one writer and each must leave it balanced. Errors
 * gather in the writer and are looked at once, at the end.
 */
#include "backend/harcapture/har.h"

#include "base/json_writer.h"

namespace backend::harcapture {

namespace {

void WriteNameValues(base::JsonWriter& w, const NameValues& list) {
  // An absent list becomes null and an empty one [], so a failed exchange differs from one without
  // headers.
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const NameValue& nv : *list) {
    w.BeginObject().Key("name").String(nv.name).Key("value").String(nv.value).EndObject();
  }
  w.EndArray();
}

void WriteRequest(base::JsonWriter& w, const HARRequest& r) {
  w.BeginObject();
  w.Key("method").String(r.method);
  w.Key("url").String(r.url);
  w.Key("httpVersion").String(r.httpVersion);
  w.Key("headers");
  WriteNameValues(w, r.headers);
  w.Key("queryString");
  WriteNameValues(w, r.queryString);
  w.Key("cookies");
  WriteNameValues(w, r.cookies);
  if (r.postData) {
    w.Key("postData").BeginObject();
    w.Key("mimeType").String(r.postData->mimeType);
    w.Key("text").String(r.postData->text);
    // The member appears only for base64; without it a reader takes the text literally.
    if (!r.postData->encoding.empty()) w.Key("encoding").String(r.postData->encoding);
    w.EndObject();
  }
  // The size is written even when it is -1, which in HAR means that it is not available.
  w.Key("bodySize").Int(r.bodySize);
  w.Key("headersSize").Int(r.headersSize);
  w.EndObject();
}

void WriteResponse(base::JsonWriter& w, const HARResponse& r) {
  w.BeginObject();
  w.Key("status").Int(r.status);
  w.Key("statusText").String(r.statusText);
  w.Key("httpVersion").String(r.httpVersion);
  w.Key("headers");
  WriteNameValues(w, r.headers);
  w.Key("cookies");
  WriteNameValues(w, r.cookies);
  w.Key("content").BeginObject();
  w.Key("size").Int(r.content.size);
  w.Key("mimeType").String(r.content.mimeType);
  w.Key("text").String(r.content.text);
  if (!r.content.encoding.empty()) w.Key("encoding").String(r.content.encoding);
  w.EndObject();
  w.Key("redirectURL").String(r.redirectURL);
  w.Key("bodySize").Int(r.bodySize);
  w.Key("headersSize").Int(r.headersSize);
  w.EndObject();
}

// Empty strings, empty lists and false flags are left out, but the version, the kind and both
// counts appear even when they are empty or zero.
void WriteQuery(base::JsonWriter& w, const QueryMeta& q) {
  w.BeginObject();
  w.Key("version").Int(q.version);
  w.Key("kind").String(q.kind);
  if (!q.datasourceUid.empty()) w.Key("datasourceUid").String(q.datasourceUid);
  if (!q.datasourceType.empty()) w.Key("datasourceType").String(q.datasourceType);
  if (!q.datasourceName.empty()) w.Key("datasourceName").String(q.datasourceName);
  if (!q.refId.empty()) w.Key("refId").String(q.refId);
  if (!q.args.empty()) {
    w.Key("args").BeginArray();
    for (const std::string& a : q.args) w.String(a);
    w.EndArray();
  }
  if (q.statementTruncated) w.Key("statementTruncated").Bool(true);
  if (q.argsTruncated) w.Key("argsTruncated").Bool(true);
  w.Key("frameCount").Int(q.frameCount);
  w.Key("rowCount").Int(q.rowCount);
  if (!q.error.empty()) w.Key("error").String(q.error);
  w.EndObject();
}

}  // namespace

base::Result<std::string> MarshalHAR(const std::vector<Entry>& entries) {
  base::JsonWriter w;
  w.BeginObject().Key("log").BeginObject();
  w.Key("version").String("1.2");
  w.Key("creator").BeginObject().Key("name").String(kCreatorName).Key("version").String("1.0");
  w.EndObject();
  w.Key("entries").BeginArray();
  for (const Entry& e : entries) {
    w.BeginObject();
    w.Key("startedDateTime").String(e.startedDateTime);
    w.Key("time").Double(e.time);
    w.Key("request");
    WriteRequest(w, e.request);
    w.Key("response");
    WriteResponse(w, e.response);
    // HAR 1.2 requires the cache object, so it is written even with nothing in it.
    w.Key("cache").BeginObject().EndObject();
    w.Key("timings").BeginObject();
    w.Key("send").Double(e.timings.send).Key("wait").Double(e.timings.wait);
    w.Key("receive").Double(e.timings.receive);
    w.EndObject();
    if (!e.comment.empty()) w.Key("comment").String(e.comment);
    if (e.query) {
      // HAR reserves a leading underscore for custom members, so other readers can ignore this
      // one.
      w.Key("_query");
      WriteQuery(w, *e.query);
    }
    w.EndObject();
  }
  w.EndArray().EndObject().EndObject();
  // Checked before Take, so a text that failed halfway, for instance on an infinite time, is not
  // returned as a document.
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace backend::harcapture
