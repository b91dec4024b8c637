// Code addresses to functions, files and lines, and the process's executable mappings with
// their build IDs, so that profiles read without the binary at hand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace profiling {

// One source position; several for an address inside inlined code, innermost first.
struct Frame {
  std::string function;     // readable (demangled) name
  std::string system_name;  // the symbol as linked
  std::string file;
  int64_t line = 0;
  int64_t start_line = 0;
};

struct ProcessMapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::string path;
  std::string build_id;  // lowercase hexadecimal, or empty
};

class Symbols {
 public:
  virtual ~Symbols() = default;
  // The positions of the instruction at pc; empty when nothing is known about it.
  virtual std::vector<Frame> Frames(uint64_t pc) = 0;
  // The executable mappings of the process.
  virtual std::vector<ProcessMapping> Mappings() = 0;
};

// The running process's symbols, read with libdw from the loaded files. Safe to share.
class ProcessSymbols : public Symbols {
 public:
  ProcessSymbols();
  ~ProcessSymbols() override;
  std::vector<Frame> Frames(uint64_t pc) override;
  std::vector<ProcessMapping> Mappings() override;

  // The one instance of the process's endpoints.
  static ProcessSymbols& Shared();

 private:
  struct Dwfl;
  void ReportLocked();

  std::mutex mu_;
  std::unique_ptr<Dwfl> dwfl_;
  // Modules loaded after the last report are picked up by reporting again, at most this often.
  int64_t reported_at_ns_ = 0;
  std::unordered_map<uint64_t, std::vector<Frame>> cache_;
  // The functions found so far, by start address: finding the function of an address in the
  // symbol table walks the whole table, and the samples of a CPU profile hold many addresses
  // in the same few functions.
  struct Function {
    uint64_t end = 0;
    std::string system_name;
    std::string name;
  };
  std::map<uint64_t, Function> functions_;
};

// The executable, file-backed lines of /proc/self/maps.
std::vector<ProcessMapping> ReadProcessMaps();

// Whether a function belongs to the allocator or to our allocation sampling: the innermost
// frames of an allocation's stack that its profile leaves out.
bool IsAllocatorFrame(std::string_view function);

}  // namespace profiling
