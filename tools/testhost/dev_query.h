// For end-to-end tests and benchmarks: a QueryData request with one query ("A", over one hour of
// 2023-11-14) for a self-hosted development Cube at url, the way a dashboard sends it.
#pragma once

#include <string>

#include "genproto/pluginv2/backend.pb.h"

namespace tools::testhost {

// A query of the development server's data model: two measures by status and month.
inline constexpr const char* kDevOrdersQuery =
    R"({"measures":["orders_view.count","orders_view.totalAmount"],)"
    R"("dimensions":["orders_view.status","orders_view.createdAt.month"],)"
    R"("timeDimensions":[{"dimension":"orders_view.createdAt","granularity":"month"}]})";

inline pluginv2::QueryDataRequest DevQueryRequest(const std::string& url,
                                                  const std::string& query_json) {
  pluginv2::QueryDataRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvane-cube-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("cube-1");
  ds->set_url(url);
  ds->set_jsondata(R"({"deploymentType":"self-hosted-dev"})");
  ds->set_lastupdatedms(1700000000000);
  auto* q = req.add_queries();
  q->set_refid("A");
  q->set_json(query_json);
  q->mutable_timerange()->set_fromepochms(1700000000000);
  q->mutable_timerange()->set_toepochms(1700003600000);
  return req;
}

}  // namespace tools::testhost
