/*
 * Builds the faults that a test scripts, either from JSON or, inside the same process, from plain
 * arguments. Parsing stops at the first entry it cannot accept and returns that error, so a bad
 * script yields no faults at all.
 */
#include "tools/cube-devserver/fault.h"

#include "base/format.h"
#include "base/json_value.h"

namespace tools::cube_devserver {

Fault StatusFault(std::string path, int status, std::string body, std::string content_type) {
  Fault f;
  f.path = std::move(path);
  f.action = Fault::Action::kStatus;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

base::Result<std::vector<Fault>> ParseFaults(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc.ok()) return doc.error();
  const base::json::Value* list = &*doc;
  // The list may also come wrapped in an object; without the key the pointer is null and the next
  // check refuses it.
  if (doc->is_object()) list = doc->Find("faults");
  if (list == nullptr || !list->is_array()) return base::NewError("a script is a list of faults");
  std::vector<Fault> faults;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return base::NewError("a fault is an object");
    Fault f;
    // A missing key or a value of another type leaves the default from Fault in place.
    auto text = [&](const char* key, std::string& out) {
      if (const auto* v = item.Find(key); v && v->is_string()) out = v->as_string();
    };
    // Converts to the field's own type, so a fraction given for a whole number is cut: 20.7
    // becomes 20.
    auto number = [&](const char* key, auto& out) {
      if (const auto* v = item.Find(key); v && v->is_number()) {
        out = static_cast<std::decay_t<decltype(out)>>(v->as_number());
      }
    };
    // An entry without an action passes, which lets it do no more than delay the model's answer.
    std::string action = "pass";
    text("action", action);
    if (action == "pass") {
      f.action = Fault::Action::kPass;
    } else if (action == "continue-wait") {
      f.action = Fault::Action::kContinueWait;
    } else if (action == "status") {
      f.action = Fault::Action::kStatus;
    } else if (action == "drop") {
      f.action = Fault::Action::kDrop;
    } else if (action == "malformed") {
      f.action = Fault::Action::kMalformed;
    } else if (action == "truncated") {
      f.action = Fault::Action::kTruncated;
    } else if (action == "slow-body") {
      f.action = Fault::Action::kSlowBody;
    } else {
      return base::NewError(base::Format("unknown fault action %q", action));
    }
    text("path", f.path);
    text("match", f.match);
    text("body", f.body);
    text("contentType", f.content_type);
    text("stage", f.stage);
    number("status", f.status);
    number("timeElapsed", f.time_elapsed);
    number("delayMs", f.delay_ms);
    number("times", f.times);
    number("chunkBytes", f.chunk_bytes);
    number("intervalMs", f.interval_ms);
    // Checked for every action, also those that send no status; the defaults pass.
    if (f.status < 100 || f.status > 999) return base::NewError("a fault's status is 100 to 999");
    if (f.chunk_bytes < 1 || f.interval_ms < 0) {
      return base::NewError(
          "a slow body sends at least a byte at a time, at an interval of 0 or more");
    }
    faults.push_back(std::move(f));
  }
  return faults;
}

}  // namespace tools::cube_devserver
