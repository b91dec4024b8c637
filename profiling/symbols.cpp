/*
 * Resolves code addresses of the running process to function names and source lines with libdwfl,
 * and lists its executable mappings with build IDs. Frames answers from a cache first, then takes
 * names from known function ranges, and asks libdwfl last. One mutex guards the libdwfl handle and
 * both lookup tables, and ReportLocked relies on the caller holding it. The module list is
 * refreshed when an address falls in no known module, so libraries loaded later can be found.
 */
#include "profiling/symbols.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace profiling {

namespace {

// Names that are not mangled, such as those of C functions, come back unchanged. __cxa_demangle
// allocates with malloc, hence free.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The name without its parameter list and qualifiers, as profiles show functions:
// "ns::Type<int>::Run(std::string const&) const" becomes "ns::Type<int>::Run".
std::string WithoutParameters(const std::string& name) {
  int depth = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Each later parenthesis at depth 0 moves the cut, so the last one wins: in "a::(anonymous
    // namespace)::F(int)" the cut ends up behind F. The first parenthesis of "operator()" is
    // skipped, as it belongs to the name.
    if (c == '(' && depth == 0 && !std::string_view(name).substr(0, i).ends_with("operator")) {
      cut = i;
    }
    if (c == '(' || c == '<' || c == '{' || c == '[') {
      // "operator<" and "operator<<" open nothing.
      if (c == '<' && std::string_view(name).substr(0, i).ends_with("operator")) continue;
      if (c == '<' && i > 0 && name[i - 1] == '<') continue;
      ++depth;
    } else if ((c == ')' || c == '>' || c == '}' || c == ']') && depth > 0) {
      if (c == '>' && i > 0 && name[i - 1] == '-') continue;  // "operator->"
      --depth;
    }
  }
  return cut == std::string::npos || cut == 0 ? name : name.substr(0, cut);
}

std::string Hex(const unsigned char* bytes, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

char* g_debuginfo_path = nullptr;
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = &g_debuginfo_path,
};

}  // namespace

// Ends the libdwfl session with its owner. In this scope the plain name means this struct, so the
// library's type needs the leading ::.
struct ProcessSymbols::Dwfl {
  ::Dwfl* handle = nullptr;
  ~Dwfl() {
    if (handle) dwfl_end(handle);
  }
};

ProcessSymbols::ProcessSymbols() = default;
ProcessSymbols::~ProcessSymbols() = default;

ProcessSymbols& ProcessSymbols::Shared() {
  // Not deleted, so threads still running at exit can go on using it.
  static ProcessSymbols* shared = new ProcessSymbols();
  return *shared;
}

void ProcessSymbols::ReportLocked() {
  int64_t now = MonotonicNanos();
  // At most one refresh a second, except that the first call always goes on to create the handle.
  if (dwfl_ && now - reported_at_ns_ < 1'000'000'000) return;
  reported_at_ns_ = now;
  if (!dwfl_) {
    dwfl_ = std::make_unique<Dwfl>();
    dwfl_->handle = dwfl_begin(&kCallbacks);
  }
  if (!dwfl_->handle) return;
  // The add variant keeps modules reported earlier; a plain begin would drop those not reported
  // again.
  dwfl_report_begin_add(dwfl_->handle);
  dwfl_linux_proc_report(dwfl_->handle, getpid());
  dwfl_report_end(dwfl_->handle, nullptr, nullptr);
}

// Returns at most one frame, none when neither name nor file is known. The empty answer is cached
// like any other.
std::vector<Frame> ProcessSymbols::Frames(uint64_t pc) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(pc); it != cache_.end()) return it->second;
  if (!dwfl_) ReportLocked();
  std::vector<Frame> frames;
  Dwfl_Module* module = dwfl_ ? dwfl_addrmodule(dwfl_->handle, pc) : nullptr;
  if (!module && dwfl_) {
    ReportLocked();
    module = dwfl_addrmodule(dwfl_->handle, pc);
  }
  if (module) {
    Frame frame;
    // upper_bound finds the first range starting beyond pc, so the one before it is the only
    // candidate; pc must still lie below its end.
    auto known = functions_.upper_bound(pc);
    if (known != functions_.begin() && pc < std::prev(known)->second.end) {
      frame.system_name = std::prev(known)->second.system_name;
      frame.function = std::prev(known)->second.name;
    } else {
      GElf_Off offset = 0;
      GElf_Sym sym;
      const char* name = dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr);
      if (name) {
        frame.system_name = name;
        frame.function = WithoutParameters(Demangle(name));
        // With pc 0x1040, offset 0x40 and size 0x80 this stores the range 0x1000 to 0x1080, and a
        // later 0x1060 gets its name from there. Symbols of size 0 give no range.
        if (sym.st_size > 0 && offset < sym.st_size) {
          functions_[pc - offset] = {pc - offset + sym.st_size, frame.system_name, frame.function};
        }
      }
    }
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int lineno = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        frame.file = file;
        frame.line = lineno;
      }
    }
    if (!frame.function.empty() || !frame.file.empty()) frames.push_back(std::move(frame));
  }
  cache_.emplace(pc, frames);
  return frames;
}

std::vector<ProcessMapping> ProcessSymbols::Mappings() {
  std::vector<ProcessMapping> mappings = ReadProcessMaps();
  std::lock_guard lock(mu_);
  ReportLocked();
  if (!dwfl_ || !dwfl_->handle) return mappings;
  for (ProcessMapping& m : mappings) {
    Dwfl_Module* module = dwfl_addrmodule(dwfl_->handle, m.start);
    if (!module) continue;
    // The build ID is read from the module's file, which is opened on first use.
    GElf_Addr bias = 0;
    dwfl_module_getelf(module, &bias);
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int n = dwfl_module_build_id(module, &bits, &vaddr);
    // 0 or less means no build ID, and the field stays empty.
    if (n > 0) m.build_id = Hex(bits, n);
  }
  return mappings;
}

std::vector<ProcessMapping> ReadProcessMaps() {
  std::vector<ProcessMapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-limit perms offset dev inode path
    unsigned long long start = 0, limit = 0, offset = 0;
    char perms[8] = {};
    int path_at = 0;
    // The four stored fields count, the skipped ones and %n do not; path_at stays 0 when the line
    // ends too early.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &path_at) < 4) {
      continue;
    }
    if (perms[2] != 'x' || path_at <= 0 || static_cast<size_t>(path_at) >= line.size()) continue;
    std::string path = line.substr(static_cast<size_t>(path_at));
    if (path.empty() || path[0] != '/') continue;
    out.push_back({start, limit, offset, std::move(path), {}});
  }
  return out;
}

// Expects names without parameters. Whole names are compared for the C functions, so "free_list"
// is no match for "free"; prefixes cover forms such as "operator new[]".
bool IsAllocatorFrame(std::string_view f) {
  static constexpr std::string_view kExact[] = {
      "malloc",         "calloc",        "realloc", "free",    "memalign",
      "posix_memalign", "aligned_alloc", "valloc",  "pvalloc", "reallocarray"};
  for (std::string_view name : kExact) {
    if (f == name) return true;
  }
  return f.starts_with("profiling::heap_sampling::") || f.starts_with("operator new") ||
         f.starts_with("__libc_") || f.starts_with("__gnu_cxx::new_allocator") ||
         f.starts_with("std::__new_allocator") || f.starts_with("std::allocator_traits");
}

}  // namespace profiling
