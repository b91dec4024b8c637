// The editor's resource calls: the query editor, the filter pickers and the data-model view ask
// the data source for Cube's members, a dimension's values, the SQL of a query and the data
// model's files and schemas. The router and the handlers are operations of Datasource
// (resources.cpp); this header holds what they share.
#pragma once

#include <string_view>

#include "backend/resource.h"
#include "base/error.h"
#include "pkg/plugin/resource_types.h"

namespace pkg::plugin {

// The only role that may generate model files.
inline constexpr std::string_view kAdminRole = "Admin";

// An answer with this status whose JSON body is {"error": the error's text}.
backend::CallResourceResponse jsonErrorResponse(int status, const base::Error& err);
backend::CallResourceResponse jsonErrorResponse(int status, std::string_view message);

}  // namespace pkg::plugin
