// The profiler labels of the current thread: the key/value pairs (span_name, span_id,
// trace_id) that CPU samples taken while the thread works carry. The tracing link sets them
// when a span starts and restores the previous ones when it ends. The profiling signal handler
// reads them, so they live in fixed-size thread storage written under a busy flag.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace profiling {

// Labels as the signal handler copies them; longer keys and values are cut.
struct FixedLabels {
  static constexpr int kMax = 4;
  static constexpr int kKeyBytes = 23;
  static constexpr int kValueBytes = 103;
  struct Item {
    uint8_t key_len = 0;
    uint8_t value_len = 0;
    char key[kKeyBytes];
    char value[kValueBytes];
    std::string_view Key() const { return {key, key_len}; }
    std::string_view Value() const { return {value, value_len}; }
  };
  uint8_t count = 0;
  Item items[kMax];
};

using LabelList = std::vector<std::pair<std::string, std::string>>;

// Replaces the current thread's labels (an empty list clears them).
void SetThreadLabels(std::span<const std::pair<std::string_view, std::string_view>> labels);
void SetThreadLabels(const LabelList& labels);
LabelList ThreadLabels();

// Async-signal-safe: copies the current thread's labels; false while they are being replaced.
bool CopyThreadLabels(FixedLabels* out);
LabelList ToLabelList(const FixedLabels& labels);

// Sets labels for a scope and puts the previous ones back at its end.
class ScopedThreadLabels {
 public:
  explicit ScopedThreadLabels(const LabelList& labels) : previous_(ThreadLabels()) {
    SetThreadLabels(labels);
  }
  ~ScopedThreadLabels() { SetThreadLabels(previous_); }
  ScopedThreadLabels(const ScopedThreadLabels&) = delete;
  ScopedThreadLabels& operator=(const ScopedThreadLabels&) = delete;

 private:
  LabelList previous_;
};

}  // namespace profiling
