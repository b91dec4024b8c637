// The development server's command line, on the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

using ::testing::HasSubstr;

// Status stays -1 unless the program exits by itself, so a launch that fails can't match an
// expected 0 or 2.
struct Ran {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs the program through the shell, which splits args into words; the quotes keep a path with
// spaces whole. Pass only arguments that make the program exit: the read loop runs until end of
// output, so a server that started listening would hang the test.
Ran RunDevServer(const std::string& args) {
  Ran ran;
  FILE* p = popen((std::string("'") + OV_DEVSERVER + "' " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return ran;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) ran.out.append(buf, n);
  const int status = pclose(p);
  // The value from pclose is a wait status, and the exit code has to be extracted from it: exit 2
  // must compare as 2.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST(DevServerCommandLineTest, HelpListsEveryFlagAndExitsWithZero) {
  for (const char* flag : {"--help", "-h"}) {
    Ran help = RunDevServer(flag);
    EXPECT_EQ(help.status, 0) << flag;
    for (const char* listed : {"--port N", "--api-secret-env NAME", "--api-secret-file PATH",
                               "--api-key-env NAME", "--api-key-file PATH", "--admin"}) {
      EXPECT_THAT(help.out, HasSubstr(listed)) << flag;
    }
  }
}

TEST(DevServerCommandLineTest, AMistakeIsOneLineAndExitsWithTwo) {
  const struct {
    const char* args;
    const char* line;
  } cases[] = {
      {"--port x",
       "cube-devserver: --port \"x\": a port number from 0 to 65535 "
       "(cube-devserver --help lists every flag)\n"},
      {"--frobnicate",
       "cube-devserver: unknown flag --frobnicate (cube-devserver --help lists "
       "every flag)\n"},
      {"--api-key-file /nonexistent/key",
       "cube-devserver: --api-key-file /nonexistent/key: that file is empty or cannot be read "
       "(cube-devserver --help lists every flag)\n"},
      {"--api-secret-env",
       "cube-devserver: --api-secret-env needs a value (cube-devserver "
       "--help lists every flag)\n"},
  };
  for (const auto& c : cases) {
    Ran ran = RunDevServer(c.args);
    EXPECT_EQ(ran.status, 2) << c.args;
    // Compares the whole output, so usage text or a second line after the message fails the test
    // too.
    EXPECT_EQ(ran.out, c.line);
  }
}

}  // namespace
