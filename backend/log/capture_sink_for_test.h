// For tests: a log sink that keeps every record the logger writes, and finds them by message.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log/logger.h"
#include "base/json_value.h"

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

}  // namespace backend::log
