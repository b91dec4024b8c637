// The server-mode and client-mode checks on folders below TMPDIR, and the executable name that
// the kill step looks for.
#include "internal/standalone/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_for_test.h"
#include "internal/standalone/kill.h"

namespace internal::standalone {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own; the helpers take paths relative to it.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("ov-standalone");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Returns the folder of the written file, not the file's path, so that the result can be passed
  // on as a plugin directory. The unnamed stream is closed at the end of its statement, so the
  // text is written out before the return.
  std::string Write(const std::string& relative, const std::string& text) {
    fs::path path = fs::path(root_) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.parent_path().string();
  }
  // Creates missing parents too and accepts a folder that already exists.
  std::string Dir(const std::string& relative) {
    fs::create_directories(fs::path(root_) / relative);
    return (fs::path(root_) / relative).string();
  }
  std::string root_;
};

TEST(AddressVariableTest, UpperCaseWithUnderscores) {
  EXPECT_EQ(AddressVariable("orvane-cube-datasource"),
            "OV_PLUGIN_GRPC_ADDRESS_ORVANE_CUBE_DATASOURCE");
}

TEST_F(Tree, TheSearchStartsAbovePkgAndInDistAndWalksDepthFirstInLexicalOrder) {
  // These two checks must run before "src/dist" is created: from then on the same pkg path leads
  // to the dist folder instead.
  EXPECT_EQ(StartDirectory(Dir("src")), root_ + "/src");
  EXPECT_EQ(StartDirectory(Dir("src/pkg")), root_ + "/src");
  Dir("src/dist");
  EXPECT_EQ(StartDirectory(root_ + "/src/pkg"), root_ + "/src/dist");
  // The trailing slash gives the path an empty last component, which StartDirectory has to drop
  // before it can recognise "pkg".
  EXPECT_EQ(StartDirectory(root_ + "/src/pkg/"), root_ + "/src/dist");

  const std::string id = R"({"id":"orvane-cube-datasource"})";
  Write("walk/b/plugin.json", id);
  Write("walk/a/z/plugin.json", id);         // deeper, but a comes before b
  Write("walk/a/y/plugin.json", "{broken");  // passed over
  Write("walk/a/x/plugin.json", R"({"id":"another-plugin"})");
  Write("walk/a/w/plugin.json", R"({"name":"no id"})");
  Dir("walk/a/v/plugin.json");  // a folder of that name is no descriptor
  // The walk enters a before b and visits v, w, x, y and z in that order. The first four do not
  // match, z does, and the search ends without reaching b.
  EXPECT_EQ(FindPluginDir(root_ + "/walk", "orvane-cube-datasource"), root_ + "/walk/a/z");
  EXPECT_EQ(FindPluginDir(root_ + "/walk", "missing-plugin"), std::nullopt);

  // The whole check: found from the pkg folder of a source tree with its dist folder.
  Write("src/dist/plugin.json", id);
  // ServerAddress reads the environment at the time of the call, so the variable is set just
  // around it and removed before the assertions, which may leave the test early.
  setenv(AddressVariable("orvane-cube-datasource").c_str(), ":7070", 1);
  auto settings = ServerModeSettings("orvane-cube-datasource", true, root_ + "/src/pkg");
  unsetenv(AddressVariable("orvane-cube-datasource").c_str());
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->Dir, root_ + "/src/dist");
  EXPECT_EQ(settings->Address, ":7070");
  // Without the option the check gives none before any search, although the descriptor is in
  // place.
  EXPECT_FALSE(ServerModeSettings("orvane-cube-datasource", false, root_ + "/src/pkg"));
  EXPECT_FALSE(ServerModeSettings("unknown-plugin", true, root_ + "/src/pkg"));

  // Without the variable the server takes a free port as it binds.
  auto address = ServerAddress("port-test-plugin");
  // Relies on the test's environment not setting OV_PLUGIN_GRPC_ADDRESS_PORT_TEST_PLUGIN.
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(*address, ":0");
}

TEST_F(Tree, TheClientCheckNamesEveryReasonNotToRunTheLocator) {
  // A process that surely ended: a child that has been waited for.
  pid_t dead = fork();
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // process.
  if (dead == 0) _exit(0);
  // Until it is waited for, the ended child remains as a zombie, and kill with signal 0 would
  // still find it.
  waitpid(dead, nullptr, 0);

  // In the three inputs, nullopt leaves the variable unset or the file unwritten, which differs
  // from an empty string: an unset variable falls back to the address file, an empty one is an
  // error.
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> address_file;
    std::optional<std::string> pid_file;
    std::string error;  // empty: client mode with want_address and want_pid
    std::string want_address{};
    int want_pid = 0;
  };
  const std::string self = std::to_string(getpid());
  const std::vector<Case> cases = {
      {"no file, no variable", std::nullopt, std::nullopt, std::nullopt,
       "standalone.txt file not found"},
      {"an empty address file", std::nullopt, " \n", std::nullopt, "standalone.txt file not found"},
      {"the variable set but empty", "", std::nullopt, std::nullopt, "address is empty"},
      {"address and running server", std::nullopt, " :5000\n", self + "\n", "", ":5000", getpid()},
      {"address of a dead server", std::nullopt, ":5000", std::to_string(dead),
       "standalone server is not running"},
      {"an address file without pid.txt", std::nullopt, ":5000", std::nullopt,
       "standalone server is not running"},
      {"pid.txt naming 0", std::nullopt, ":5000", "0", "standalone server is not running"},
      {"pid.txt not a number", std::nullopt, ":5000", "12a", "could not parse pid: "},
      {"the variable alone", ":6000", std::nullopt, std::nullopt, "", ":6000", 0},
      {"the variable wins over the file", ":6000", ":5000", self, "", ":6000", getpid()},
      {"the variable with a dead server", ":6000", std::nullopt, std::to_string(dead),
       "standalone server is not running"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Dir("client" + std::to_string(n));
    // Each case has its own plugin ID and so its own variable. The increment happens here, after
    // the folder was named, so the writes below use n - 1: the first case has client0,
    // client-test-0 and then n - 1 = 0.
    std::string plugin = "client-test-" + std::to_string(n++);
    if (c.variable) setenv(AddressVariable(plugin).c_str(), c.variable->c_str(), 1);
    if (c.address_file)
      Write("client" + std::to_string(n - 1) + "/standalone.txt", *c.address_file);
    if (c.pid_file) Write("client" + std::to_string(n - 1) + "/pid.txt", *c.pid_file);
    auto got = ClientModeSettingsIn(plugin, dir);
    // Removed before the checks, because a failing ASSERT returns from the test at once and would
    // leave the variable set.
    unsetenv(AddressVariable(plugin).c_str());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Address, c.want_address);
      EXPECT_EQ(got->PID, c.want_pid);
    } else {
      ASSERT_FALSE(got.ok());
      // Compares the beginning only, since the number parser's own message follows "could not
      // parse pid: ".
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
  // An unreadable address file is an error of its own, not a missing one.
  std::string dir = Dir("unreadable");
  // A folder in the place of the file exists but cannot be read as one, which produces the read
  // error without depending on permissions.
  Dir("unreadable/standalone.txt");
  auto got = ClientModeSettingsIn("unreadable-plugin", dir);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("read standalone file: "));
}

TEST_F(Tree, TheExecutableNameComesFromPluginJSONOrItsDatasourceFolder) {
  EXPECT_EQ(*PluginExecutableName(Write("own/plugin.json", R"({"executable":"gpx_cube"})")),
            "gpx_cube");
  std::string nested = Write("nested/plugin.json", R"({"id":"x"})");
  Write("nested/datasource/plugin.json", R"({"executable":"../gpx_cube"})");
  // The root descriptor names no executable, so the one in the datasource folder counts, and its
  // "../" is taken off.
  EXPECT_EQ(*PluginExecutableName(nested), "gpx_cube");
  // A root descriptor that does not parse also leads to the datasource folder, where the name
  // without "../" is refused.
  std::string outside = Write("outside/plugin.json", "not json");
  Write("outside/datasource/plugin.json", R"({"executable":"gpx_cube"})");
  EXPECT_EQ(PluginExecutableName(outside).error().Message(),
            "datasource should reference executable in root folder");
  // An empty name counts as a missing one.
  EXPECT_EQ(
      PluginExecutableName(Write("empty/plugin.json", R"({"executable":""})")).error().Message(),
      "plugin.json is missing: executable");

  EXPECT_TRUE(RunsOurExecutable(getpid()));
  EXPECT_FALSE(RunsOurExecutable(1)) << "init runs another program";
}

}  // namespace
}  // namespace internal::standalone
