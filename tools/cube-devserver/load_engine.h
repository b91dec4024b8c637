// Answers Cube's load, meta and sql operations from the built-in model: grouping on the
// requested dimensions, aggregating measures, truncating time dimensions to a granularity,
// equality filters, order and limit; values written the way Cube writes them.
#pragma once

#include <string>

#include "base/json_value.h"
#include "tools/cube-devserver/data_model.h"

namespace tools::cube_devserver {

struct Answer {
  int status = 200;
  std::string body;
};

// The load answer for a query object: {"query","data","annotation","lastRefreshTime"}, or
// 400 {"error": ...} for a query the model cannot answer.
Answer Load(const DataModel& model, const base::json::Value& query);
// {"cubes":[...]} with every cube and view.
std::string Meta(const DataModel& model);
// {"sql":{"sql":[text, params]}} for a query, or 400 {"error": ...}.
Answer Sql(const DataModel& model, const base::json::Value& query);

}  // namespace tools::cube_devserver
