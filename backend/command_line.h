// The command line of the plugin executable: three single-dash boolean options, parsed with the
// classic flag rules (-name, --name, -name=value; "--" or the first non-option ends them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace backend {

struct CommandLine {
  bool buildinfo = false;   // print build info and exit
  bool version = false;     // print version and exit
  bool standalone = false;  // should this run standalone
};

struct ParsedCommandLine {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  CommandLine options;
  // For kHelp and kError: what goes to standard error (the error line, then the usage).
  std::string output;
};

// args are the arguments after the program's name.
ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option.
std::string Usage(std::string_view program);

// The process's own arguments, the program's name first.
std::vector<std::string> ProcessArguments();

// Parses the process's arguments; on an error or a help option it writes the output to standard
// error and ends the process (status 2, or 0 for help). Parsing again gives the same result.
CommandLine ParseProcessCommandLine();

}  // namespace backend
