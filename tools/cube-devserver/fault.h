// Scripted answers for tests: the next requests to a path (and, when asked, only those whose
// query holds a given text) are answered with "Continue wait", a status of the script's choice,
// a malformed body, a dropped connection, a body cut short or a body sent slowly, optionally
// after a delay, instead of the model's answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tools::cube_devserver {

struct Fault {
  enum class Action { kPass, kContinueWait, kStatus, kDrop, kMalformed, kTruncated, kSlowBody };

  // The request's path, or the route below a base path (a fault for "/cubejs-api/v1/load"
  // also answers "/base/cubejs-api/v1/load"; one for "/base/cubejs-api/v1/load" only that).
  std::string path = "/cubejs-api/v1/load";
  // When not empty, only requests whose query (or POSTed body) contains this text.
  std::string match;
  Action action = Action::kPass;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string stage;         // continue-wait
  double time_elapsed = -1;  // continue-wait; left out when negative
  // Waited before the action; a client that goes away meanwhile ends the request unanswered.
  int delay_ms = 0;
  int times = 1;  // how many requests it answers; 0 or less: every one
  // truncated and slow-body: the fault's status and body, or when the body is empty the
  // model's answer. truncated announces the whole length and sends half; slow-body sends
  // chunk_bytes every interval_ms.
  int chunk_bytes = 64;
  int interval_ms = 20;
};

// Answers the next request to path with this status and body.
Fault StatusFault(std::string path, int status, std::string body,
                  std::string content_type = "application/json");

// Reads a script: a JSON list of objects with "path", "match", "action" ("pass",
// "continue-wait", "status", "drop", "malformed", "truncated", "slow-body"), "status", "body",
// "contentType", "stage", "timeElapsed", "delayMs", "times", "chunkBytes" and "intervalMs".
base::Result<std::vector<Fault>> ParseFaults(std::string_view json);

}  // namespace tools::cube_devserver
