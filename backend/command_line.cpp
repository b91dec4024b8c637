/*
 * Turns the process's arguments into a CommandLine. ParseProcessCommandLine reads them through
 * ProcessArguments, splits off the program's name and passes the rest to ParseCommandLine, which
 * has no side effects and reports help and errors through its outcome. Only
 * ParseProcessCommandLine prints or exits. The kOptions table drives both the parsing and the
 * usage text, so a new option needs a field in CommandLine and a row there.
 */
#include "backend/command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "base/strings.h"
#include "base/write_all.h"

namespace backend {

namespace {

struct OptionSpec {
  const char* name;
  const char* help;
  // Says which member of CommandLine the option sets, so the parser needs no branch per option.
  bool CommandLine::*field;
};

// In name order, as the usage lists them.
constexpr OptionSpec kOptions[] = {
    {"buildinfo", "print build info and exit", &CommandLine::buildinfo},
    {"standalone", "should this run standalone", &CommandLine::standalone},
    {"version", "print version and exit", &CommandLine::version},
};

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = base::Format("Usage of %s:\n", program);
  for (const OptionSpec& o : kOptions) out += base::Format("  -%s\n    \t%s\n", o.name, o.help);
  return out;
}

ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  auto fail = [&](std::string message) {
    parsed.outcome = ParsedCommandLine::Outcome::kError;
    parsed.output = message + "\n" + Usage(program);
    return parsed;
  };
  for (const std::string& arg : args) {
    std::string_view s = arg;
    // A lone "-" and an empty argument count as non-options and end the parsing too.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(base::Format("bad flag syntax: %s", s));
    }
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so a value may contain more of them. For "--standalone=false"
    // the name starts after two dashes, eq is 10, and the value is "false".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* known = nullptr;
    for (const OptionSpec& o : kOptions) {
      if (name == o.name) known = &o;
    }
    if (!known) {
      // Looked at only after the table, so an option defined there as "h" or "help" would win over
      // the built-in help.
      if (name == "help" || name == "h") {
        parsed.outcome = ParsedCommandLine::Outcome::kHelp;
        parsed.output = Usage(program);
        return parsed;
      }
      return fail(base::Format("flag provided but not defined: -%s", name));
    }
    bool on = true;
    if (value) {
      auto b = base::ParseBool(*value);
      if (!b.ok())
        return fail(base::Format("invalid boolean value %q for -%s: parse error", *value, name));
      on = *b;
    }
    // A repeated option overwrites its earlier value.
    parsed.options.*(known->field) = on;
  }
  return parsed;
}

std::vector<std::string> ProcessArguments() {
  // The kernel separates the arguments with NUL bytes, so the file is read whole and split on
  // them. An empty argument survives: "a\0\0b\0" gives "a", "" and "b".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Covers a last argument without a closing NUL; start then passes the end and the loop stops.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

CommandLine ParseProcessCommandLine() {
  std::vector<std::string> args = ProcessArguments();
  std::string program = args.empty() ? std::string() : args.front();
  if (!args.empty()) args.erase(args.begin());
  ParsedCommandLine parsed = ParseCommandLine(program, args);
  if (parsed.outcome != ParsedCommandLine::Outcome::kOk) {
    base::WriteAll(STDERR_FILENO, parsed.output);
    std::exit(parsed.outcome == ParsedCommandLine::Outcome::kHelp ? 0 : 2);
  }
  return parsed.options;
}

}  // namespace backend
