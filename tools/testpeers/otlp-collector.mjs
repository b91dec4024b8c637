// An independent OTLP trace collector for the tests: serves the TraceService over gRPC with
// @grpc/grpc-js on loopback and decodes every Export with the OTLP message definitions generated
// by @opentelemetry/otlp-transformer (not with our own), printing one JSON line per span.
//
//   node otlp-collector.mjs serve     first line {"port":N}, then one line per received span;
//                                     env OTLP_COLLECTOR_STATUS=<code> answers every call with that
//                                     gRPC status instead of OK, writing "export refused" on
//                                     standard error each time
//   node otlp-collector.mjs headers <traceId> <spanId> <sampled 0|1> [baggage k=v,...]
//                                     the propagation headers that @opentelemetry/core (W3C trace
//                                     context and baggage) and @opentelemetry/propagator-jaeger
//                                     write for that span context, as one JSON object
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

function hex(bytes) {
  return Buffer.from(bytes ?? []).toString('hex');
}

function anyValue(v) {
  if (v == null) return null;
  if (v.stringValue != null) return v.stringValue;
  if (v.boolValue != null) return v.boolValue;
  if (v.intValue != null) return Number(v.intValue);
  if (v.doubleValue != null) return v.doubleValue;
  if (v.arrayValue != null) return (v.arrayValue.values ?? []).map(anyValue);
  if (v.kvlistValue != null) return attributes(v.kvlistValue.values);
  if (v.bytesValue != null) return hex(v.bytesValue);
  return null;
}

function attributes(list) {
  const out = {};
  for (const kv of list ?? []) out[kv.key] = anyValue(kv.value);
  return out;
}

function serve() {
  const grpc = require('@grpc/grpc-js');
  const root = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
  const v1 = root.opentelemetry.proto.collector.trace.v1;
  const failWith = process.env.OTLP_COLLECTOR_STATUS ? Number(process.env.OTLP_COLLECTOR_STATUS) : 0;
  const service = {
    Export: {
      path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
      requestStream: false,
      responseStream: false,
      requestSerialize: (m) => Buffer.from(v1.ExportTraceServiceRequest.encode(m).finish()),
      requestDeserialize: (b) => v1.ExportTraceServiceRequest.decode(b),
      responseSerialize: (m) => Buffer.from(v1.ExportTraceServiceResponse.encode(m).finish()),
      responseDeserialize: (b) => v1.ExportTraceServiceResponse.decode(b),
    },
  };
  const server = new grpc.Server();
  server.addService(service, {
    Export(call, callback) {
      if (failWith) {
        process.stderr.write('export refused\n');
        callback({ code: failWith, details: 'collector told to fail' });
        return;
      }
      for (const rs of call.request.resourceSpans ?? []) {
        const resource = attributes(rs.resource?.attributes);
        for (const ss of rs.scopeSpans ?? []) {
          for (const s of ss.spans ?? []) {
            const line = {
              resource,
              scope: { name: ss.scope?.name ?? '', version: ss.scope?.version ?? '' },
              traceId: hex(s.traceId),
              spanId: hex(s.spanId),
              parentSpanId: hex(s.parentSpanId),
              traceState: s.traceState ?? '',
              name: s.name,
              kind: s.kind ?? 0,
              startTimeUnixNano: String(s.startTimeUnixNano ?? 0),
              endTimeUnixNano: String(s.endTimeUnixNano ?? 0),
              attributes: attributes(s.attributes),
              events: (s.events ?? []).map((e) => ({ name: e.name, attributes: attributes(e.attributes) })),
              status: { code: s.status?.code ?? 0, message: s.status?.message ?? '' },
              flags: s.flags ?? 0,
            };
            process.stdout.write(JSON.stringify(line) + '\n');
          }
        }
      }
      callback(null, {});
    },
  });
  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
    if (err) {
      process.stderr.write(`bind failed: ${err.message}\n`);
      process.exit(1);
    }
    process.stdout.write(JSON.stringify({ port }) + '\n');
  });
  // Ends with the test that started it, even when the test dies without stopping it.
  const parent = process.ppid;
  setInterval(() => {
    try {
      process.kill(parent, 0);
    } catch {
      process.exit(0);
    }
  }, 500);
}

function headers(traceId, spanId, sampled, baggageText) {
  const api = require('@opentelemetry/api');
  const core = require('@opentelemetry/core');
  const { JaegerPropagator } = require('@opentelemetry/propagator-jaeger');
  let ctx = api.trace.setSpanContext(api.ROOT_CONTEXT, {
    traceId,
    spanId,
    traceFlags: sampled === '1' ? api.TraceFlags.SAMPLED : api.TraceFlags.NONE,
    isRemote: true,
  });
  if (baggageText) {
    const entries = {};
    for (const pair of baggageText.split(',')) {
      const eq = pair.indexOf('=');
      entries[pair.slice(0, eq)] = { value: pair.slice(eq + 1) };
    }
    ctx = api.propagation.setBaggage(ctx, api.propagation.createBaggage(entries));
  }
  const out = {};
  const setter = { set: (carrier, key, value) => { carrier[key] = value; } };
  new core.W3CTraceContextPropagator().inject(ctx, out, setter);
  new core.W3CBaggagePropagator().inject(ctx, out, setter);
  new JaegerPropagator().inject(ctx, out, setter);
  process.stdout.write(JSON.stringify(out) + '\n');
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'serve') serve();
else if (mode === 'headers') headers(...args);
else {
  process.stderr.write('usage: otlp-collector.mjs serve | headers <traceId> <spanId> <0|1> [baggage]\n');
  process.exit(2);
}
