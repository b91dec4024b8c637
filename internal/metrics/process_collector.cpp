/*
 * Reads the process's own figures from /proc and turns them into metric families each time it is
 * asked to collect. Collect drives the small readers, which return an empty optional when their
 * source is missing or lacks the wanted entry, so just the metrics built on it drop out. The
 * collector has no fields, so nothing carries over from one collection to the next.
 */
#include "internal/metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace internal::metrics {

namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // Files under /proc generally report a size of zero, so the content is streamed to its end
  // instead of being sized first.
  s << in.rdbuf();
  return s.str();
}

// Fields of /proc/self/stat after the command name, which may hold spaces and parentheses;
// index 0 is field 3 of proc(5).
std::optional<std::vector<std::string>> StatFields() {
  auto text = ReadFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // Searching from the end finds the parenthesis that closes the command name. For "7 (a) b) S 1"
  // a search from the front would stop inside the name.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream in(text->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  // 22 fields reach index 21, the highest one Collect reads, so it can index without further
  // checks.
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

// The soft limit of a line of /proc/self/limits; unlimited reads as the largest value.
std::optional<double> SoftLimit(const std::string& limits, std::string_view name) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::string rest = std::string(base::TrimSpace(std::string_view(line).substr(name.size())));
    // The soft limit comes first after the name: "Max open files  1024  4096  files" is trimmed to
    // "1024  4096  files" and then cut to "1024".
    std::string soft = rest.substr(0, rest.find(' '));
    if (soft == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    auto v = base::ParseInt(soft);
    if (!v.ok()) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

std::optional<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries. The descriptor that opendir itself holds is listed as well
    // and is part of the count.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::optional<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) {
      auto v = base::ParseInt(base::TrimSpace(std::string_view(line).substr(6)));
      if (v.ok()) return static_cast<double>(*v);
    }
  }
  return std::nullopt;
}

// Unlike the optional readers, this turns a field that does not parse into 0, so the metric still
// appears.
double ParseNumber(const std::string& s) {
  auto v = base::ParseInt(s);
  return v.ok() ? static_cast<double>(*v) : 0;
}

void Add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         double value) {
  MetricFamily f{name, help, type, {}};
  f.metrics.push_back(Metric{{}, value, {}, 0, 0});
  out.push_back(std::move(f));
}

class ProcessCollector : public Collector {
 public:
  // Keep these names in step with the ones Collect passes to Add: Register looks only at this list
  // when it refuses duplicates.
  std::vector<std::string> Describe() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  // A source that cannot be read leaves its metrics out rather than failing the collection.
  base::Error Collect(std::vector<MetricFamily>& out) const override {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = StatFields()) {
      // The list starts at field 3, so field n sits at f[n - 3]: utime, field 14, is f[11] and
      // rss, field 24, is f[21].
      const auto& f = *stat;
      // proc(5) numbering: utime 14, stime 15, starttime 22, vsize 23, rss 24.
      Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
          MetricType::kCounter, (ParseNumber(f[11]) + ParseNumber(f[12])) / ticks);
      Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
          ParseNumber(f[20]));
      // The kernel gives rss in pages, hence the factor; vsize above is already in bytes.
      Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          MetricType::kGauge, ParseNumber(f[21]) * page);
      // The start time is counted in ticks since boot, so it needs the boot time to become a date.
      // Booted at 1000 with 5000 ticks at 100 per second, the process started at 1050.
      if (auto btime = BootTime()) {
        Add(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
            *btime + ParseNumber(f[19]) / ticks);
      }
    }
    if (auto fds = OpenFds()) {
      Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge, *fds);
    }
    if (auto limits = ReadFile("/proc/self/limits")) {
      if (auto v = SoftLimit(*limits, "Max open files")) {
        Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
            *v);
      }
      if (auto v = SoftLimit(*limits, "Max address space")) {
        Add(out, "process_virtual_memory_max_bytes",
            "Maximum amount of virtual memory available in bytes.", MetricType::kGauge, *v);
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<const Collector> NewProcessCollector() {
  return std::make_shared<const ProcessCollector>();
}

}  // namespace internal::metrics
