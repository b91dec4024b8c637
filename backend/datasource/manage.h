// The data-source entry of the plugin process: reads the command line (the information options
// end the process here), sets up the process-wide services and the instance management over
// the data source's factory, and serves.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/admission.h"
#include "backend/conversion.h"
#include "backend/instancemgmt/instance.h"
#include "backend/serve.h"
#include "base/error.h"

namespace backend::datasource {

struct EntryOptions {
  backend::GRPCSettings GRPCSettings;
  // Extra resource attributes of the tracer's spans, after service.name and service.version.
  std::vector<std::pair<std::string, std::string>> TracingAttributes;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::QueryConversionHandler> QueryConversionHandler;
};

// Returns when serving has ended; an error is for the caller to log before exiting with 1.
base::Error Manage(const std::string& pluginID, instancemgmt::InstanceFactoryFunc factory,
                   EntryOptions opts);

// The information mode: prints the version (when `version`) or the build record's JSON on
// standard output and returns 0, or writes the failure as a dated line on standard error and
// returns 1.
int RunInformationMode(bool version);

}  // namespace backend::datasource
