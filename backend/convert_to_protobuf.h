// Results of the handlers into protocol messages.
#pragma once

#include "backend/admission.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace backend {

// Fills an empty frame refId with its entry's refId (the frames are changed), encodes every
// frame in the format (one Arrow IPC file or one JSON object per frame) and completes the
// statuses. Fails as a whole on an absent frame, an unknown format or an encoding error.
base::Result<pluginv2::QueryDataResponse> QueryDataResponseToProto(QueryDataResponse& resp,
                                                                   DataFrameFormat format);
// An unknown health status is a programming error.
pluginv2::CheckHealthResponse CheckHealthResultToProto(const CheckHealthResult& result);
pluginv2::CallResourceResponse CallResourceResponseToProto(const CallResourceResponse& resp);
pluginv2::SubscribeStreamResponse SubscribeStreamResponseToProto(
    const SubscribeStreamResponse& resp);
pluginv2::PublishStreamResponse PublishStreamResponseToProto(const PublishStreamResponse& resp);
// The result is written only when present.
pluginv2::ValidationResponse ValidationResponseToProto(const ValidationResponse& resp);
pluginv2::MutationResponse MutationResponseToProto(const MutationResponse& resp);
pluginv2::ConversionResponse ConversionResponseToProto(const ConversionResponse& resp);

// The encoded frames of one entry, in the format.
base::Result<std::vector<std::string>> EncodeFrames(const Frames& frames, DataFrameFormat format);

}  // namespace backend
