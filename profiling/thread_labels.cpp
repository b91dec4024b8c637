/*
 * Keeps each thread's labels in thread-local storage that a signal handler on the same thread can
 * copy. SetThreadLabels raises t_writing around its changes and CopyThreadLabels gives up while it
 * is up, so a signal landing in between copies no half-written labels. ToLabelList turns the fixed
 * form into strings.
 */
#include "profiling/thread_labels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace profiling {

namespace {

thread_local FixedLabels t_labels;
thread_local volatile sig_atomic_t t_writing = 0;

void Fill(char* dst, uint8_t* len, std::string_view src, int max) {
  // Cuts by bytes, so a multi-byte character can be split; a 30-byte key keeps its first 23.
  size_t n = std::min(src.size(), static_cast<size_t>(max));
  std::memcpy(dst, src.data(), n);
  *len = static_cast<uint8_t>(n);
}

}  // namespace

void SetThreadLabels(std::span<const std::pair<std::string_view, std::string_view>> labels) {
  t_writing = 1;
  // The fences only stop the compiler from moving label writes outside the flag; that is enough
  // because the handler interrupts this same thread.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  size_t n = std::min(labels.size(), static_cast<size_t>(FixedLabels::kMax));
  for (size_t i = 0; i < n; ++i) {
    FixedLabels::Item& item = t_labels.items[i];
    Fill(item.key, &item.key_len, labels[i].first, FixedLabels::kKeyBytes);
    Fill(item.value, &item.value_len, labels[i].second, FixedLabels::kValueBytes);
  }
  t_labels.count = static_cast<uint8_t>(n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_writing = 0;
}

void SetThreadLabels(const LabelList& labels) {
  std::vector<std::pair<std::string_view, std::string_view>> views(labels.begin(), labels.end());
  SetThreadLabels(views);
}

LabelList ThreadLabels() { return ToLabelList(t_labels); }

bool CopyThreadLabels(FixedLabels* out) {
  if (t_writing) return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  out->count = t_labels.count;
  for (int i = 0; i < out->count; ++i) out->items[i] = t_labels.items[i];
  return true;
}

LabelList ToLabelList(const FixedLabels& labels) {
  LabelList out;
  for (int i = 0; i < labels.count; ++i) {
    out.emplace_back(labels.items[i].Key(), labels.items[i].Value());
  }
  return out;
}

}  // namespace profiling
