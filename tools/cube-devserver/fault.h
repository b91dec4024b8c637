// Scripted answers for tests: the next requests to a path are answered with "Continue wait",
// a status of the script's choice, a malformed body or a dropped connection, optionally after
// a delay, instead of the model's answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tools::cube_devserver {

struct Fault {
  enum class Action { kPass, kContinueWait, kStatus, kDrop, kMalformed };

  std::string path = "/cubejs-api/v1/load";
  Action action = Action::kPass;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string stage;         // continue-wait
  double time_elapsed = -1;  // continue-wait; left out when negative
  int delay_ms = 0;          // waited before the action
  int times = 1;             // how many requests it answers
};

// Answers the next request to path with this status and body.
Fault StatusFault(std::string path, int status, std::string body,
                  std::string content_type = "application/json");

// Reads a script: a JSON list of objects with "path", "action" ("pass", "continue-wait",
// "status", "drop", "malformed"), "status", "body", "contentType", "stage", "timeElapsed",
// "delayMs" and "times".
base::Result<std::vector<Fault>> ParseFaults(std::string_view json);

}  // namespace tools::cube_devserver
