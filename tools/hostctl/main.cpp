// hostctl: calls the plugin the way the host does and prints what a dashboard would see.
#include <cstdlib>
#include <iostream>

#include "tools/hostctl/hostctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << tools::hostctl::Usage();
    return 0;
  }
  auto options = tools::hostctl::ParseArgs(args, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  if (!options.ok()) {
    std::cerr << "hostctl: " << options.error().Message() << " (hostctl --help lists every flag)\n";
    return 2;
  }
  return tools::hostctl::Run(*options, std::cout, std::cerr);
}
