/*
 * Turns raw samples and cumulative records into the documents that the endpoint returns. The pprof
 * functions follow one path: take the records, fill a ProfileBuilder with the profile's types,
 * resolve stacks to locations through a LocationWriter, add the samples and gzip the result. The
 * two text outputs, the thread listing and the trace JSON, ask Symbols for frames directly.
 * Nothing is kept here between calls.
 */
#include "profiling/profiles.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "base/json_writer.h"
#include "profiling/location_writer.h"
#include "profiling/pprof_builder.h"
#include "profiling/thread_creation.h"

namespace profiling {

namespace {

// Empty when the thread has exited in the meantime: the file cannot be opened and getline leaves
// name as it was.
std::string ThreadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string Finish(ProfileBuilder& b) { return Gzip(b.Finish()); }

// Samples are merged only when both stack and labels are equal, so one stack seen under two spans
// gives two entries.
struct StackKey {
  std::vector<uintptr_t> pcs;
  LabelList labels;
  bool operator<(const StackKey& o) const {
    return std::tie(pcs, labels) < std::tie(o.pcs, o.labels);
  }
};

}  // namespace

// hz must not be 0. At 100 Hz the period is 10,000,000 ns, so a stack seen 3 times is written as 3
// samples and 30,000,000 ns.
std::string CpuProfile(std::span<const CpuSample> samples, int hz, int64_t duration_ns,
                       Symbols& symbols) {
  int64_t period = 1'000'000'000 / hz;
  ProfileBuilder b;
  b.AddSampleType({"samples", "count"});
  b.AddSampleType({"cpu", "nanoseconds"});
  b.SetPeriodType({"cpu", "nanoseconds"}, period);
  // Sampling is taken to have ended just now, so the start is the present less the duration; call
  // this right after the samples are collected.
  b.SetTimeNanos(UnixNanosNow() - duration_ns);
  b.SetDurationNanos(duration_ns);
  LocationWriter locations(b, symbols, symbols.Mappings());
  std::map<StackKey, int64_t> counts;
  for (const CpuSample& s : samples) {
    auto view = s.stack.view();
    ++counts[StackKey{{view.begin(), view.end()}, LabelsOf(s.labels)}];
  }
  for (const auto& [key, count] : counts) {
    std::vector<Label> labels;
    for (const auto& [k, v] : key.labels)
      labels.push_back({.key = k, .str = v, .num = 0, .num_unit = {}});
    int64_t values[] = {count, count * period};
    b.AddSample(locations.Stack(key.pcs), values, labels);
  }
  return Finish(b);
}

std::string HeapProfile(RecordSource& source, Symbols& symbols, bool allocations) {
  std::vector<MemRecord> records = SnapshotMemProfile(source);
  int64_t rate = source.MemProfileRate();
  ProfileBuilder b;
  StartHeapProfile(b, rate);
  if (allocations) b.SetDefaultSampleType("alloc_space");
  LocationWriter locations(b, symbols, symbols.Mappings());
  for (const MemRecord& r : records) {
    // Guards the division for the average size below.
    if (r.alloc_objects == 0) continue;
    // For 10 objects of 1000 bytes in all, 4 of them with 400 bytes freed, the size label is 100
    // and the live values before scaling are 6 and 600.
    int64_t size = r.alloc_bytes / r.alloc_objects;
    auto [alloc_objects, alloc_space] = ScaleHeapSample(r.alloc_objects, r.alloc_bytes, rate);
    int64_t inuse = r.alloc_objects - r.free_objects;
    auto [inuse_objects, inuse_space] = ScaleHeapSample(inuse, r.alloc_bytes - r.free_bytes, rate);
    int64_t values[] = {alloc_objects, alloc_space, inuse_objects, inuse_space};
    Label label{.key = "bytes", .str = {}, .num = size, .num_unit = {}};
    b.AddSample(locations.Stack(r.stack.view(), /*trim_allocator=*/true), values, {&label, 1});
  }
  return Finish(b);
}

std::string ContentionProfile(RecordSource& source, Symbols& symbols, BlockKind kind) {
  std::vector<BlockRecord> records = SnapshotBlockProfile(source, kind);
  // At 2.5e9 cycles per second this is 2.5, and 5000 cycles become 2000 ns.
  double cycles_per_nano = source.CyclesPerSecond() / 1e9;
  ProfileBuilder b;
  StartContentionProfile(b);
  LocationWriter locations(b, symbols, symbols.Mappings());
  for (const BlockRecord& r : records) {
    int64_t values[] = {r.count,
                        static_cast<int64_t>(static_cast<double>(r.cycles) / cycles_per_nano)};
    b.AddSample(locations.Stack(r.stack.view()), values);
  }
  return Finish(b);
}

std::string ThreadStacksProfile(Symbols& symbols) {
  ProfileBuilder b;
  StartCountProfile(b, "goroutine");
  LocationWriter locations(b, symbols, symbols.Mappings());
  CpuSampler& sampler = CpuSampler::Get();
  for (pid_t tid : ProcessThreads()) {
    std::optional<Stack> stack = sampler.ThreadStack(tid);
    // A thread without a stack is left out here, while ThreadStacksText still lists it.
    if (!stack) continue;
    std::string name = ThreadName(tid);
    std::string id = std::to_string(tid);
    Label labels[] = {{.key = "thread", .str = id, .num = 0, .num_unit = {}},
                      {.key = "thread_name", .str = name, .num = 0, .num_unit = {}}};
    int64_t one = 1;
    b.AddSample(locations.Stack(stack->view()), {&one, 1}, labels);
  }
  return Finish(b);
}

std::string ThreadStacksText(Symbols& symbols) {
  std::string out;
  CpuSampler& sampler = CpuSampler::Get();
  for (pid_t tid : ProcessThreads()) {
    std::optional<Stack> stack = sampler.ThreadStack(tid);
    out += "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n";
    if (!stack) out += "\t(did not answer)\n";
    for (uintptr_t pc : stack ? stack->view() : std::span<const uintptr_t>()) {
      // A return address points behind the call and may already belong to the next line or
      // function; one byte back lies inside the call.
      std::vector<Frame> frames = symbols.Frames(pc - 1);
      if (frames.empty()) {
        out += base::Format("0x%x\n", static_cast<uint64_t>(pc - 1));
        continue;
      }
      for (const Frame& f : frames) {
        // The source line can be known without a function name; the address then takes the name's
        // place.
        out += (f.function.empty() ? base::Format("0x%x", static_cast<uint64_t>(pc - 1))
                                   : f.function) +
               "\n";
        if (!f.file.empty()) out += "\t" + f.file + ":" + std::to_string(f.line) + "\n";
      }
    }
    out += "\n";
  }
  return out;
}

std::string ThreadCreationProfile(Symbols& symbols) {
  ProfileBuilder b;
  StartCountProfile(b, "threadcreate");
  LocationWriter locations(b, symbols, symbols.Mappings());
  std::vector<std::pair<int64_t, std::vector<uintptr_t>>> records;
  thread_creation::ForEach([&](int64_t count, std::span<const uintptr_t> stack) {
    // Copied here so that symbol lookup and building run after ForEach has returned, not during
    // its walk.
    records.emplace_back(count, std::vector<uintptr_t>(stack.begin(), stack.end()));
  });
  for (const auto& [count, stack] : records) b.AddSample(locations.Stack(stack), {&count, 1});
  return Finish(b);
}

// Expects each thread's samples in time order, as runs are extended from one sample to the next.
std::string TraceEvents(std::span<const CpuSample> samples, int hz, Symbols& symbols) {
  int64_t period_us = 1'000'000 / hz;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("displayTimeUnit");
  w.String("ms");
  w.Key("traceEvents");
  w.BeginArray();
  // A complete event ("X": a slice of a thread's timeline) or, without a category, the
  // thread-name metadata event ("M").
  auto event = [&](std::string_view name, std::string_view cat, int64_t ts_us, int64_t dur_us,
                   pid_t tid, const LabelList& args) {
    w.BeginObject();
    w.Key("name");
    w.String(name);
    if (!cat.empty()) {
      w.Key("cat");
      w.String(cat);
    }
    w.Key("ph");
    w.String(cat.empty() ? "M" : "X");
    if (!cat.empty()) {
      w.Key("ts");
      w.Int(ts_us);
      w.Key("dur");
      w.Int(dur_us);
    }
    w.Key("pid");
    w.Int(getpid());
    w.Key("tid");
    w.Int(tid);
    w.Key("args");
    w.BeginObject();
    for (const auto& [k, v] : args) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.EndObject();
  };
  std::map<pid_t, bool> threads;
  // Per thread, the span that its previous samples ran under and where that run began.
  struct Run {
    LabelList labels;
    int64_t start_us = 0, end_us = 0;
  };
  std::map<pid_t, Run> runs;
  // Writes the finished run as one slice. A run without labels, including the empty one a thread
  // begins with, writes nothing.
  auto end_run = [&](pid_t tid, Run& run) {
    if (run.labels.empty()) return;
    std::string name = "request";
    for (const auto& [k, v] : run.labels) {
      if (k == "span_name") name = v;
    }
    event(name, "request", run.start_us, run.end_us - run.start_us, tid, run.labels);
  };
  for (const CpuSample& s : samples) {
    threads[s.tid] = true;
    int64_t ts = s.time_ns / 1000;
    std::string leaf = "unknown";
    if (s.stack.depth > 0) {
      std::vector<Frame> frames = symbols.Frames(s.stack.pcs[0] - 1);
      if (!frames.empty() && !frames.front().function.empty()) leaf = frames.front().function;
    }
    LabelList labels = LabelsOf(s.labels);
    event(leaf, "cpu", ts, period_us, s.tid, labels);
    Run& run = runs[s.tid];
    // A run ends when the labels change or the thread went unsampled for more than four periods.
    // At 100 Hz a run that ended at 10,000 us is extended by a sample at 50,000 us, but one at
    // 50,001 us starts a new run.
    if (run.labels != labels || ts - run.end_us > 4 * period_us) {
      end_run(s.tid, run);
      run = Run{labels, ts, ts + period_us};
    } else {
      run.end_us = ts + period_us;
    }
  }
  // Runs still open after the last sample have no successor to end them.
  for (auto& [tid, run] : runs) end_run(tid, run);
  for (const auto& [tid, unused] : threads) {
    event("thread_name", "", 0, 0, tid, {{"name", ThreadName(tid)}});
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::span<const NamedProfile> NamedProfiles() {
  // Static storage: the returned span stays valid after the call.
  static constexpr NamedProfile kProfiles[] = {
      {"allocs", "A sampling of all past memory allocations"},
      {"block", "Stack traces that led to blocking on locks and condition waits"},
      {"goroutine", "Stack traces of all current threads (the tasks of this process)"},
      {"heap", "A sampling of memory allocations of live objects"},
      {"mutex", "Stack traces of holders of contended locks"},
      {"threadcreate", "Stack traces that led to the creation of new threads"},
  };
  return kProfiles;
}

}  // namespace profiling
