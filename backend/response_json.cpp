/*
 * Writes query responses as JSON and reads them back with strict rules about which members may
 * appear. Writing goes from the results map to one object per refId, and reading follows the same
 * two levels, using the labels "bind l1" and "bind l2" in its errors. Copying is built on both
 * directions, so whatever the JSON form fills in or drops also shows up in a copy.
 */
#include "backend/response_json.h"

#include <limits>

#include "backend/status_from_error.h"
#include "data/frame_json.h"
#include "data/frame_json_reader.h"
#include "data/json_reader.h"

namespace backend {

namespace {

// The status a response is written with; none when there is no error and the status is neither
// 0 nor valid.
std::optional<int> StatusToWrite(const DataResponse& resp) {
  // The order matters: a valid explicit status wins over the one derived from the error. With an
  // error, 400 stays 400, while 0 or 42 is replaced by the error's status. Without an error, 0
  // becomes 200 and 42 yields none.
  if (resp.Status.IsValid()) return resp.Status.Code();
  if (resp.Error) return StatusFromError(resp.Error).Code();
  if (resp.Status.Code() == 0) return StatusOK.Code();
  return std::nullopt;
}

// Fills only the members that are present, so out should start as a fresh value. An unknown member
// fails the read rather than being skipped.
base::Error ReadDataResponse(data::JsonReader& r, data::od::value v, DataResponse& out) {
  return r.ForEachMember(v, "bind l2", [&](std::string_view key, data::od::value& m) {
    if (key == "error") {
      return r.UnlessNull(m, "bind l2", [&] {
        std::string text;
        if (base::Error err = r.ReadString(m, "bind l2", text)) return err;
        out.Error = base::NewError(std::move(text));
        return base::Error();
      });
    }
    if (key == "errorSource") {
      return r.UnlessNull(m, "bind l2", [&] {
        std::string text;
        if (base::Error err = r.ReadString(m, "bind l2", text)) return err;
        out.ErrorSource = experimental::status::Source(std::move(text));
        return base::Error();
      });
    }
    if (key == "status") {
      int64_t status = 0;
      if (base::Error err = r.ReadInt64(m, "bind l2", status)) return err;
      // The value is read as 64 bits and checked before the narrowing cast: 9999999999 is above
      // 2147483647 and is refused instead of wrapping.
      if (status < std::numeric_limits<int32_t>::min() ||
          status > std::numeric_limits<int32_t>::max()) {
        return r.Fail("bind l2", "status overflows a 32-bit integer");
      }
      out.Status = Status(static_cast<int>(status));
      return base::Error();
    }
    if (key == "frames") {
      return r.UnlessNull(m, "bind l2", [&] { return data::ReadFramesJSON(r, m, out.Frames); });
    }
    return r.Fail("bind l2", "unexpected field: " + std::string(key));
  });
}

}  // namespace

base::Error WriteDataResponseJSON(base::JsonWriter& w, const DataResponse& resp) {
  w.BeginObject();
  // The source is written whenever there is an error, even when its text is empty; without an
  // error a set source is left out.
  if (resp.Error) {
    w.Key("error").String(resp.Error.Message());
    w.Key("errorSource").String(resp.ErrorSource.Text());
  }
  if (auto status = StatusToWrite(resp)) w.Key("status").Int(*status);
  // The list is always present in this model, so it is always written, empty or not.
  w.Key("frames");
  if (base::Error err = data::WriteFramesJSON(w, resp.Frames)) return err;
  w.EndObject();
  // Reports a failure the writer recorded along the way, since the chained calls above return no
  // error themselves.
  return w.error();
}

base::Error WriteQueryDataResponseJSON(base::JsonWriter& w, const QueryDataResponse& resp) {
  w.BeginObject().Key("results").BeginObject();
  // The map keeps its keys in ascending byte order.
  for (const auto& [ref_id, r] : resp.Responses) {
    w.Key(ref_id);
    if (base::Error err = WriteDataResponseJSON(w, r)) return err;
  }
  w.EndObject().EndObject();
  return w.error();
}

base::Result<std::string> MarshalJSON(const DataResponse& resp) {
  base::JsonWriter w;
  if (base::Error err = WriteDataResponseJSON(w, resp)) return err;
  return w.Take();
}

base::Result<std::string> MarshalJSON(const QueryDataResponse& resp) {
  base::JsonWriter w;
  if (base::Error err = WriteQueryDataResponseJSON(w, resp)) return err;
  return w.Take();
}

// Adds to resp without clearing it, so entries already there remain unless the same refId is read.
base::Error UnmarshalJSON(std::string_view json, QueryDataResponse& resp) {
  return data::ReadJSONDocument(json, [&](data::JsonReader& r, data::od::value v) {
    bool found = false;
    return r.ForEachMember(v, "bind l1", [&](std::string_view key, data::od::value& m) {
      if (key != "results") return r.Fail("bind l1", "unexpected field: " + std::string(key));
      // A second "results" member is refused even if the first was empty.
      if (found) return r.Fail("read results", "already found results");
      found = true;
      return r.ForEachMember(m, "read results", [&](std::string_view ref_id, data::od::value& e) {
        // Each entry is built aside and stored only when complete, but entries stored before a
        // later failure stay in resp.
        DataResponse entry;
        if (base::Error err = ReadDataResponse(r, e, entry)) return err;
        resp.Responses[std::string(ref_id)] = std::move(entry);
        return base::Error();
      });
    });
  });
}

base::Error UnmarshalJSON(std::string_view json, DataResponse& resp) {
  return data::ReadJSONDocument(
      json, [&](data::JsonReader& r, data::od::value v) { return ReadDataResponse(r, v, resp); });
}

// The copy can differ from its source: a status of 0 without an error comes back as 200, and an
// invalid one without an error is not written, so the copy keeps its default.
DataResponse DeepCopy(const DataResponse& resp) {
  DataResponse copy;
  auto json = MarshalJSON(resp);
  if (!json.ok()) return copy;
  // A failed read may have filled part of copy, so a new empty response is returned instead.
  if (UnmarshalJSON(*json, copy)) return DataResponse();
  return copy;
}

std::unique_ptr<QueryDataResponse> DeepCopy(const QueryDataResponse* resp) {
  if (resp == nullptr) return nullptr;
  auto copy = std::make_unique<QueryDataResponse>();
  // Format is not part of the JSON form and has to be copied directly.
  copy->Format = resp->Format;
  // Entries are copied one by one, so one that cannot be written becomes empty without affecting
  // the others.
  for (const auto& [ref_id, r] : resp->Responses) copy->Responses[ref_id] = DeepCopy(r);
  return copy;
}

}  // namespace backend
