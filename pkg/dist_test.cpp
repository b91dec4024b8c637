// The plugin folder as an operator copies it into a host: it must run on a machine that has only
// the C library and the C++ runtime, and its stripped executable must still be symbolisable
// from the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/source_tree_for_test.h"
#include "base/temp_for_test.h"
#include "tools/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using tools::testhost::ExitStatus;
using tools::testhost::Plugin;
using tools::testhost::StartOptions;

constexpr const char* kExecutable = "orvane-cube-datasource";

// What a command printed on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::string BuildID(const std::string& elf) {
  std::istringstream notes(Output("readelf -n '" + elf + "'"));
  for (std::string line; std::getline(notes, line);) {
    const size_t at = line.find("Build ID: ");
    if (at != std::string::npos) return line.substr(at + 10);
  }
  return "";
}

bool HasSection(const std::string& elf, const std::string& name) {
  return Output("readelf -S -W '" + elf + "'").find(" " + name + " ") != std::string::npos;
}

std::set<std::string> BaseRuntime() {
  std::set<std::string> names;
  auto path = base::FindInSourceTree("scripts/base-runtime.txt", OV_SOURCE_DIR);
  EXPECT_TRUE(path.ok()) << path.error().Message();
  if (!path.ok()) return names;
  std::ifstream in(*path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

class PluginFolderTest : public ::testing::Test {
 protected:
  // One copy of the folder somewhere else, as an operator makes it, for the whole suite.
  static void SetUpTestSuite() {
    tmp_ = base::MakeTempDir("plugin-folder");
    folder_ = tmp_ + "/orvane-cube-datasource";
    fs::copy(OV_PLUGIN_FOLDER, folder_, fs::copy_options::recursive, copy_error_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }
  void SetUp() override {
    ASSERT_FALSE(tmp_.empty());
    ASSERT_FALSE(copy_error_) << "copying " << OV_PLUGIN_FOLDER << ": " << copy_error_.message();
  }

  // The copy's executable, with no library path of the caller's.
  static StartOptions Options(std::vector<std::string> args = {}) {
    StartOptions options;
    options.executable = folder_ + "/" + kExecutable;
    options.args = std::move(args);
    options.env["LD_LIBRARY_PATH"] = std::nullopt;
    options.env["LD_PRELOAD"] = std::nullopt;
    return options;
  }

  static inline std::string tmp_;
  static inline std::string folder_;
  static inline std::error_code copy_error_;
};

TEST_F(PluginFolderTest, LoadsOnlyTheBaseRuntimeFromOutsideTheFolder) {
  // The loader's own account of every library it resolves, and where from.
  StartOptions options = Options();
  options.env["LD_TRACE_LOADED_OBJECTS"] = "1";
  auto traced = tools::testhost::Run(options);
  ASSERT_TRUE(traced.ok()) << traced.error().Message();
  ASSERT_EQ(traced->status, (ExitStatus{0, 0})) << traced->err;

  const std::set<std::string> base_runtime = BaseRuntime();
  ASSERT_FALSE(base_runtime.empty());
  std::vector<std::string> outside;
  std::vector<std::string> bundled;
  std::istringstream lines(traced->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, arrow, path;
    fields >> name >> arrow >> path;
    if (name.empty()) continue;
    const std::string soname = fs::path(name).filename().string();
    if (arrow == "=>" && path == "not") {
      outside.push_back(soname + " (not found)");
    } else if (arrow == "=>" && path.starts_with(folder_ + "/lib/")) {
      bundled.push_back(soname);
    } else if (base_runtime.count(soname) == 0) {
      outside.push_back(soname + " from " + (arrow == "=>" ? path : name));
    }
  }
  EXPECT_THAT(outside, IsEmpty()) << "the plugin needs libraries the folder does not bundle";
  // The data source's own libraries travel with it.
  for (const char* lib : {"libcurl.so.4", "libsimdjson.so.14", "libssl.so.3"}) {
    EXPECT_THAT(bundled, ::testing::Contains(lib));
  }
}

TEST_F(PluginFolderTest, RunsFromTheCopyWithAnEmptyLibraryPath) {
  auto version = tools::testhost::Run(Options({"-version"}));
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(version->status, (ExitStatus{0, 0})) << version->err;
  EXPECT_FALSE(version->out.empty());

  StartOptions serve = Options();
  serve.env["LD_LIBRARY_PATH"] = "";
  auto plugin = Plugin::Start(serve);
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  EXPECT_EQ((*plugin)->handshake().protocol, "grpc");
  ASSERT_FALSE((*plugin)->Shutdown());
  auto status = (*plugin)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
}

TEST_F(PluginFolderTest, StrippedWithItsSymbolsKeptInTheBuildFolderByBuildID) {
  const std::string exe = folder_ + "/" + kExecutable;
  EXPECT_FALSE(HasSection(exe, ".symtab"));
  EXPECT_FALSE(HasSection(exe, ".debug_info"));
  // The dynamic symbols stay: panic records name their functions through them.
  EXPECT_TRUE(HasSection(exe, ".dynsym"));

  const std::string id = BuildID(exe);
  ASSERT_GT(id.size(), 2u);
  EXPECT_EQ(id, BuildID(std::string(OV_BUILD_DIR) + "/pkg/" + kExecutable));
  const std::string debug = std::string(OV_BUILD_DIR) + "/debug/.build-id/" + id.substr(0, 2) +
                            "/" + id.substr(2) + ".debug";
  ASSERT_TRUE(fs::exists(debug)) << debug;
  EXPECT_TRUE(HasSection(debug, ".symtab"));
  EXPECT_EQ(BuildID(debug), id);
}

}  // namespace
