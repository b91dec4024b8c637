// A data-source instance: whatever the data source's factory builds for one configured data
// source. The handler interfaces it offers (QueryDataHandler, CheckHealthHandler, ...) are found
// with dynamic_cast, so an instance implements exactly the operations it serves.
#pragma once

#include <functional>
#include <memory>

#include "backend/common.h"
#include "base/context.h"
#include "base/result.h"

namespace backend::instancemgmt {

class Instance {
 public:
  virtual ~Instance() = default;
};

// Offered by instances that hold something to release when they are replaced.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

using InstanceFactoryFunc = std::function<base::Result<std::shared_ptr<Instance>>(
    const base::Context& ctx, const DataSourceInstanceSettings& settings)>;

}  // namespace backend::instancemgmt
