// Database-style query interactions that a data source reports while serving a query, and the
// recorder that a capturing request places in its context to receive them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace backend::harcapture {

struct Interaction {
  std::string Kind;  // "sql.query", ...
  base::Time StartedAt;
  base::Duration Duration{};
  std::string DatasourceUID;
  std::string DatasourceType;
  std::string DatasourceName;
  std::string RefID;
  std::string Statement;
  bool StatementTruncated = false;
  std::vector<std::string> Args;
  bool ArgsTruncated = false;
  int64_t FrameCount = 0;
  int64_t RowCount = 0;
  std::string Err;
};

using InteractionRecorder = std::function<void(const Interaction&)>;

base::Context WithQueryInteractionRecorder(const base::Context& ctx, InteractionRecorder recorder);
// Hands the interaction to the context's recorder; nothing when the request is not captured.
void RecordQueryInteraction(const base::Context& ctx, const Interaction& q);

}  // namespace backend::harcapture
