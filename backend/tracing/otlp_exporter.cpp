/*
 * Turns a batch of ended spans into one protobuf request and delivers it with a blocking gRPC
 * call, repeating the call after transient failures. BuildExportRequest runs once, before the
 * retry loop, so each attempt sends the same content, while the client context, response and
 * deadline are made anew for each attempt. Shutdown only raises an atomic flag that ExportSpans
 * reads on entry, so an export already in its loop goes on until it succeeds, gives up or its
 * context ends.
 */
#include "backend/tracing/otlp_exporter.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdlib.h>

#include <atomic>
#include <map>

#include "base/format.h"
#include "genproto/otlp/trace_service.grpc.pb.h"

namespace backend::tracing {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otlp = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// The flags bit that tells whether the parent is remote is known, and the bit that says it is.
constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;
// The codes after which OTLP says the same request may be sent again.
bool Retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    // RESOURCE_EXHAUSTED lands here too, as only the code is looked at.
    default:
      return false;
  }
}

// d times a random factor in [0.5, 1.5), so that plugins that lost one collector do not all
// come back at the same instant.
base::Duration Jittered(base::Duration d) {
  uint32_t r = arc4random();
  // Dividing by 2^32 keeps the quotient below 1: r = 0 gives 0.5 and r = 2^31 gives 1.0, so a 5 s
  // pause becomes 2.5 s up to just under 7.5 s.
  double factor = 0.5 + static_cast<double>(r) / 4294967296.0;
  return std::chrono::duration_cast<base::Duration>(d * factor);
}

uint64_t UnixNanos(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before the epoch becomes 0; the bare cast would wrap it to a huge value.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void SetValue(const AttributeValue& value, common::AnyValue& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(v);
        } else {
          // The array is created before the loop, so an empty list is still sent as an empty array
          // and not as a missing value.
          auto* array = out.mutable_array_value();
          for (const auto& s : v) array->add_values()->set_string_value(s);
        }
      },
      value);
}

template <class Repeated>
void AddAttributes(const Attributes& attributes, Repeated& out) {
  out.Reserve(static_cast<int>(attributes.size()));
  for (const auto& a : attributes) {
    common::KeyValue* kv = out.Add();
    kv->set_key(a.key);
    SetValue(a.value, *kv->mutable_value());
  }
}

// Ids travel as raw bytes, not hex. The explicit length matters because an id may contain zero
// bytes.
std::string Bytes(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}

void FillSpan(const SpanData& s, otlp::Span& out) {
  out.set_trace_id(Bytes(s.span_context.trace_id.bytes.data(), 16));
  out.set_span_id(Bytes(s.span_context.span_id.bytes.data(), 8));
  if (!s.span_context.trace_state.empty()) out.set_trace_state(s.span_context.trace_state.String());
  // kHasIsRemote is set for root spans as well. With the sampled bit 0x01, a root span gets 0x101
  // and a span with a remote parent 0x301.
  uint32_t flags = s.span_context.trace_flags | kHasIsRemote;
  if (s.parent.IsValid()) {
    out.set_parent_span_id(Bytes(s.parent.span_id.bytes.data(), 8));
    if (s.parent.remote) flags |= kIsRemote;
  }
  out.set_flags(flags);
  out.set_name(s.name);
  // The kind, like the status code below, is passed on by number, so both enums have to use the
  // same numbering.
  out.set_kind(static_cast<otlp::Span::SpanKind>(static_cast<int>(s.kind)));
  out.set_start_time_unix_nano(UnixNanos(s.start_time));
  out.set_end_time_unix_nano(UnixNanos(s.end_time));
  AddAttributes(s.attributes, *out.mutable_attributes());
  out.set_dropped_attributes_count(s.dropped_attributes);
  for (const auto& e : s.events) {
    otlp::Span::Event* event = out.add_events();
    event->set_time_unix_nano(UnixNanos(e.time));
    event->set_name(e.name);
    AddAttributes(e.attributes, *event->mutable_attributes());
  }
  out.set_dropped_events_count(s.dropped_events);
  if (s.status != StatusCode::kUnset) {
    otlp::Status* status = out.mutable_status();
    status->set_code(static_cast<otlp::Status::StatusCode>(static_cast<int>(s.status)));
    status->set_message(s.status_description);
  }
}

}  // namespace

void BuildExportRequest(const std::vector<SpanData>& spans,
                        collector::ExportTraceServiceRequest& out) {
  // Groups are keyed by pointer, not by content: two Resource objects with equal attributes get
  // separate groups. The mapped pointers stay valid while groups are added, as protobuf keeps
  // repeated messages at stable addresses.
  std::map<const Resource*, otlp::ResourceSpans*> resources;
  std::map<std::pair<const Resource*, const InstrumentationScope*>, otlp::ScopeSpans*> scopes;
  for (const auto& s : spans) {
    // A reference into the map, so assigning rs also records the new group for later spans. Spans
    // without a resource share the null key.
    otlp::ResourceSpans*& rs = resources[s.resource.get()];
    if (rs == nullptr) {
      rs = out.add_resource_spans();
      if (s.resource)
        AddAttributes(s.resource->attributes, *rs->mutable_resource()->mutable_attributes());
    }
    // The key includes the resource because one scope used under two resources needs a group in
    // each.
    otlp::ScopeSpans*& ss = scopes[{s.resource.get(), s.scope.get()}];
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      if (s.scope) {
        ss->mutable_scope()->set_name(s.scope->name);
        ss->mutable_scope()->set_version(s.scope->version);
      }
    }
    FillSpan(s, *ss->add_spans());
  }
}

struct OTLPExporter::Channel {
  std::unique_ptr<collector::TraceService::Stub> stub;
  std::atomic<bool> shut_down{false};
};

OTLPExporter::OTLPExporter(std::unique_ptr<Channel> channel, OTLPExporterOptions options)
    : channel_(std::move(channel)), options_(options) {}
// Defined here because unique_ptr can destroy Channel only where that type is complete.
OTLPExporter::~OTLPExporter() = default;

base::Result<std::unique_ptr<OTLPExporter>> OTLPExporter::New(std::string_view address,
                                                              OTLPExporterOptions options) {
  if (address.empty()) return base::NewError("no collector address");
  auto channel = grpc::CreateChannel(std::string(address), grpc::InsecureChannelCredentials());
  if (!channel) return base::Errorf("cannot create a channel to %s", address);
  auto c = std::make_unique<Channel>();
  c->stub = collector::TraceService::NewStub(channel);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<OTLPExporter>(new OTLPExporter(std::move(c), options));
}

base::Error OTLPExporter::ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) {
  if (channel_->shut_down.load()) return base::NewError("exporter is shut down");
  if (spans.empty()) return {};
  collector::ExportTraceServiceRequest request;
  BuildExportRequest(spans, request);
  const auto first = base::SteadyClock::now();
  base::Duration backoff = options_.initial_backoff;
  while (true) {
    collector::ExportTraceServiceResponse response;
    grpc::ClientContext call;
    // A collector that is starting up or reconnecting gets the call's whole time.
    call.set_wait_for_ready(true);
    auto deadline = base::SteadyClock::now() + options_.timeout;
    if (auto end = ctx.Deadline()) deadline = std::min(deadline, *end);
    // gRPC is given a system_clock deadline, while the limits here are on the steady clock, so the
    // remaining time is what gets converted. With a 10 s timeout and a context ending in 3 s, the
    // call gets 3 s.
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          deadline - base::SteadyClock::now()));
    grpc::Status status;
    {
      // The callback refers to call, so the subscription lives in an inner block that closes
      // before call is destroyed.
      base::ContextSubscription cancel = ctx.OnDone([&call] { call.TryCancel(); });
      status = channel_->stub->Export(&call, request, &response);
    }
    if (status.ok()) return {};
    base::Error err = base::Errorf("traces export: code %d: %s",
                                   static_cast<int>(status.error_code()), status.error_message());
    base::Duration pause = Jittered(backoff);
    // The coming pause is counted before it is slept: 56 s after the first attempt, a 5 s pause
    // would pass the 60 s limit, so the error is returned at once.
    if (!Retryable(status.error_code()) || ctx.Done() ||
        base::SteadyClock::now() + pause - first > options_.max_elapsed) {
      return err;
    }
    if (ctx.Sleep(pause)) return err;
    // Growth starts from the pause before jitter, so random factors don't pile up: 5, 7.5, 11.25 s
    // and on to 30 s.
    backoff =
        std::min(options_.max_backoff, std::chrono::duration_cast<base::Duration>(backoff * 1.5));
  }
}

// Neither waits for a running export nor cancels it.
base::Error OTLPExporter::Shutdown(const base::Context&) {
  channel_->shut_down.store(true);
  return {};
}

}  // namespace backend::tracing
