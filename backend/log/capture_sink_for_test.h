// For tests: the one way to see what was logged. CaptureSink keeps every record of a logger the
// test makes and finds them by message; DefaultLogCapture captures the process-wide logger's.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log/logger.h"
#include "base/json_value.h"
#include "base/temp_for_test.h"

namespace backend::log {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The records whose "@message" is message.
  std::vector<base::json::Value> Records(std::string_view message) const {
    std::vector<base::json::Value> out;
    for (const std::string& line : Lines()) {
      base::Result<base::json::Value> record = base::json::Parse(line);
      if (!record.ok()) continue;
      const base::json::Value* text = record->Find("@message");
      if (text != nullptr && text->is_string() && text->as_string() == message) {
        out.push_back(std::move(*record));
      }
    }
    return out;
  }
  // The "@level" of the first record whose message starts with prefix, or "" when none.
  std::string LevelOf(std::string_view prefix) const {
    for (const std::string& line : Lines()) {
      base::Result<base::json::Value> record = base::json::Parse(line);
      if (!record.ok()) continue;
      const base::json::Value* text = record->Find("@message");
      const base::json::Value* level = record->Find("@level");
      if (text != nullptr && text->is_string() && text->as_string().starts_with(prefix) &&
          level != nullptr && level->is_string()) {
        return level->as_string();
      }
    }
    return "";
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Captures the records of the process-wide logger. The logger keeps its own copy of the
// standard error it finds when it is first used, so the capture points standard error at a
// temporary file (below TMPDIR) just while that copy is made and restores it afterwards.
class DefaultLogCapture {
 public:
  // Must run before anything has logged through the default logger; declare a namespace-scope
  // `[[maybe_unused]] const bool kCapture = DefaultLogCapture::Install();` in the test file.
  static bool Install() {
    Instance();
    return true;
  }
  static DefaultLogCapture& Instance() {
    static DefaultLogCapture* capture = new DefaultLogCapture();
    return *capture;
  }

  // The number of bytes written so far; pass it to LinesSince to see only later records.
  size_t Mark() const { return Read().size(); }
  std::vector<std::string> LinesSince(size_t mark) const {
    std::string all = Read();
    std::vector<std::string> lines;
    size_t pos = std::min(mark, all.size());
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

 private:
  DefaultLogCapture() {
    std::string name;
    fd_ = base::MakeTempFile("ov-log-capture", &name);
    unlink(name.c_str());
    int saved = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
    backend::log::Default();
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  int fd_ = -1;
};

}  // namespace backend::log
