/*
 * Turns the handlers' C++ results into the protocol messages that answer a call. Each converter
 * builds a fresh message and copies the result into it; the admission and conversion answers share
 * one helper for their optional status result. Query data takes the longest path: an entry's
 * frames get their refId, pass through EncodeFrames, and are then stored with the entry's error,
 * status and error source. Encoding failures come back as errors, while an unknown health status
 * panics.
 */
#include "backend/convert_to_protobuf.h"

#include "backend/status_from_error.h"

namespace backend {

// Arrow hands the whole list to the library at once; JSON goes frame by frame and stops at the
// first failure, dropping what was encoded so far.
base::Result<std::vector<std::string>> EncodeFrames(const Frames& frames, DataFrameFormat format) {
  switch (format) {
    case DataFrameFormat::kArrow:
      return data::MarshalArrow(frames);
    case DataFrameFormat::kJSON: {
      std::vector<std::string> out;
      out.reserve(frames.size());
      for (const auto& frame : frames) {
        // QueryDataResponseToProto has already refused absent frames; this check serves direct
        // callers, because the next step dereferences the pointer.
        if (!frame) return base::NewError("frame can not be nil");
        auto json = frame->MarshalJSON();
        if (!json.ok()) return json.error();
        out.push_back(std::move(*json));
      }
      return out;
    }
  }
  // Reached when the format holds a number outside the enumerators, for example 2.
  return base::NewError("unsupported data frame format");
}

base::Result<pluginv2::QueryDataResponse> QueryDataResponseToProto(QueryDataResponse& resp,
                                                                   DataFrameFormat format) {
  pluginv2::QueryDataResponse out;
  auto& responses = *out.mutable_responses();
  for (auto& [ref_id, r] : resp.Responses) {
    for (auto& frame : r.Frames) {
      if (!frame) return base::NewError("frame can not be nil");
      // Under entry "A" a frame without a refId becomes "A", while one already named "B" keeps its
      // name. This runs before encoding so that the encoder sees the filled value. Frames changed
      // before a later failure stay changed.
      if (frame->RefID.empty()) frame->RefID = ref_id;
    }
    auto encoded = EncodeFrames(r.Frames, format);
    if (!encoded.ok()) return encoded.error();

    pluginv2::DataResponse& msg = responses[ref_id];
    for (auto& bytes : *encoded) msg.add_frames(std::move(bytes));
    Status status = r.Status;
    // A valid status set by the handler wins over the one derived from the error; the error's
    // message is sent in both cases.
    if (r.Error) {
      msg.set_error(r.Error.Message());
      if (!status.IsValid()) status = StatusFromError(r.Error);
    }
    if (status.IsValid()) {
      msg.set_status(status.Code());
    } else if (status.Code() == 0) {
      msg.set_status(StatusOK.Code());
    }
    msg.set_errorsource(r.ErrorSource.Text());
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format));
  }
  return out;
}

pluginv2::CheckHealthResponse CheckHealthResultToProto(const CheckHealthResult& result) {
  pluginv2::CheckHealthResponse out;
  switch (result.Status) {
    case HealthStatus::kUnknown:
      out.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      out.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      out.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    // A new HealthStatus value needs its own case above, otherwise it ends here.
    default:
      base::ThrowPanic("unsupported protobuf health status type in sdk");
  }
  out.set_message(result.Message);
  out.set_jsondetails(result.JSONDetails);
  return out;
}

pluginv2::CallResourceResponse CallResourceResponseToProto(const CallResourceResponse& resp) {
  pluginv2::CallResourceResponse out;
  out.set_code(resp.Status);
  auto& headers = *out.mutable_headers();
  for (const auto& [key, values] : resp.Headers) {
    // Indexing creates the entry, so a header with no values still appears in the message, with an
    // empty list.
    auto& list = headers[key];
    for (const auto& v : values) list.add_values(v);
  }
  out.set_body(resp.Body);
  return out;
}

pluginv2::SubscribeStreamResponse SubscribeStreamResponseToProto(
    const SubscribeStreamResponse& resp) {
  pluginv2::SubscribeStreamResponse out;
  // The number is carried over unchanged, so both enums must use the same values.
  out.set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp.Status));
  if (resp.InitialData) out.set_data(*resp.InitialData);
  return out;
}

pluginv2::PublishStreamResponse PublishStreamResponseToProto(const PublishStreamResponse& resp) {
  pluginv2::PublishStreamResponse out;
  out.set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp.Status));
  out.set_data(resp.Data);
  return out;
}

namespace {

void StatusResultToProto(const StatusResult& result, pluginv2::StatusResult& out) {
  out.set_status(result.Status);
  out.set_message(result.Message);
  out.set_reason(result.Reason);
  out.set_code(result.Code);
}

// Validation and mutation answers share their first three fields.
template <class Out, class In>
Out AdmissionResponseToProto(const In& resp) {
  Out out;
  out.set_allowed(resp.Allowed);
  // Calling mutable_result would itself make the field present, hence the test first.
  if (resp.Result) StatusResultToProto(*resp.Result, *out.mutable_result());
  for (const auto& warning : resp.Warnings) out.add_warnings(warning);
  return out;
}

}  // namespace

pluginv2::ValidationResponse ValidationResponseToProto(const ValidationResponse& resp) {
  return AdmissionResponseToProto<pluginv2::ValidationResponse>(resp);
}

pluginv2::MutationResponse MutationResponseToProto(const MutationResponse& resp) {
  auto out = AdmissionResponseToProto<pluginv2::MutationResponse>(resp);
  out.set_object_bytes(resp.ObjectBytes);
  return out;
}

pluginv2::ConversionResponse ConversionResponseToProto(const ConversionResponse& resp) {
  pluginv2::ConversionResponse out;
  out.set_uid(resp.UID);
  if (resp.Result) StatusResultToProto(*resp.Result, *out.mutable_result());
  for (const auto& object : resp.Objects) {
    auto* o = out.add_objects();
    o->set_raw(object.Raw);
    o->set_content_type(object.ContentType);
  }
  return out;
}

}  // namespace backend
