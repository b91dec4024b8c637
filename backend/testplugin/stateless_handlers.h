// The test data source's stateless handlers of admission and conversion, given to the entry
// beside the instance factory.
//
// Admission: an object is allowed when its bytes are a JSON object; mutation wraps the object as
// {"mutated": <object>} and warns about the operation ("UPDATE of Dashboard").
// Conversion: every object comes back as {"converted":"<target version>"} in
// "application/json"; the answer carries the request's UID and a Success result.
// Query conversion: every query of a request becomes {"refId": ..., "orgId": <the plugin
// context's organisation>, "model": <the query's JSON>}.
#pragma once

#include "backend/admission.h"
#include "backend/conversion.h"

namespace testplugin {

class Admission : public backend::AdmissionHandler {
 public:
  base::Result<backend::ValidationResponse> ValidateAdmission(
      const base::Context& ctx, const backend::AdmissionRequest& req) override;
  base::Result<backend::MutationResponse> MutateAdmission(
      const base::Context& ctx, const backend::AdmissionRequest& req) override;
};

class Conversion : public backend::ConversionHandler {
 public:
  base::Result<backend::ConversionResponse> ConvertObjects(
      const base::Context& ctx, const backend::ConversionRequest& req) override;
};

class QueryConversion : public backend::QueryConversionHandler {
 public:
  base::Result<backend::QueryConversionResponse> ConvertQueryDataRequest(
      const base::Context& ctx, const backend::QueryDataRequest& req) override;
};

}  // namespace testplugin
