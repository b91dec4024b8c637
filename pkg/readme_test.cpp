// The README documents every settings key the code reads, every environment variable it looks
// up, every metric family the plugin reports and the version the build carries, and the log
// records and Troubleshooting messages it names are ones the code writes; this keeps them from
// drifting apart. The code is read as text: string literals in the places where keys and variables
// are read. The metric families come from the running plugin after a query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/source_tree_for_test.h"
#include "base/strings.h"
#include "build/buildinfo/buildinfo.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/dev_query.h"
#include "tools/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each name found, with the first file that reads it.
using Found = std::map<std::string, std::string>;

void AddMatches(const std::string& text, const std::regex& pattern, const std::string& file,
                Found& found) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (std::sregex_iterator it(line.begin(), line.end(), pattern), end; it != end; ++it) {
      found.emplace((*it)[1].str(), file);
    }
  }
}

struct CodeNames {
  Found variables;
  Found settings_keys;
  // Every source file's text one after the other, adjacent string literals joined into one.
  std::string text;
};

// The program's own sources: no tests, tools, benchmarks or fuzz targets, no build or plugin
// folders.
CodeNames ReadCode(const fs::path& root) {
  static const std::regex kPrefixed(R"re("((?:OV|PLUGIN|ORVANE)_[A-Z0-9_]*)")re");
  static const std::regex kGetenvLiteral(R"re(getenv\("([^"]+)"\))re");
  static const std::regex kGetenvOfName(R"re(getenv\([^")])re");
  static const std::regex kUpperSnake(R"re("([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)")re");
  static const std::regex kLowerSnake(R"re("([a-z][a-z0-9]*(?:_[a-z0-9]+)+)")re");
  // How the settings readers name a key; "%d" stands for a number (httpHeaderName1, 2, ...).
  static const std::regex kSettingsKey(
      R"re((?:Text|Flag|Seconds|Integer|find|Find|Format|key ==|pair\{|SecureValue\([^,()]*,)\s*\(?"([a-z][A-Za-z0-9]*(?:%d)?)")re");
  CodeNames names;
  const std::set<std::string> skipped_dirs = {"tools", "bench", "fuzz", "backend/testplugin"};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with(".") || name.starts_with("out") || name.starts_with("dist") ||
          name == "node_modules" || skipped_dirs.count(rel.string()) > 0) {
        it.disable_recursion_pending();
      }
      continue;
    }
    const std::string ext = it->path().extension().string();
    if ((ext != ".cpp" && ext != ".h") || name.find("test") != std::string::npos) continue;
    const std::string text = ReadAll(it->path());
    const std::string file = rel.string();
    AddMatches(text, kPrefixed, file, names.variables);
    AddMatches(text, kGetenvLiteral, file, names.variables);
    if (std::regex_search(text, kGetenvOfName)) {
      // Names handed to getenv through a variable: the upper-case ones of the file, and their
      // lower-case spellings where the file has both (no_proxy beside NO_PROXY).
      Found upper;
      AddMatches(text, kUpperSnake, file, upper);
      Found lower;
      AddMatches(text, kLowerSnake, file, lower);
      for (const auto& [n, f] : lower) {
        std::string up = n;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.count(up) > 0) names.variables.emplace(n, f);
      }
      names.variables.insert(upper.begin(), upper.end());
    }
    if (name.find("settings") != std::string::npos) {
      AddMatches(text, kSettingsKey, file, names.settings_keys);
    }
    static const std::regex kLiteralBreak(R"re("\s*\n\s*")re");
    names.text += std::regex_replace(text, kLiteralBreak, "");
  }
  return names;
}

// Whether text names name as code, in backticks: a key such as "password" or "timeout" is a
// plain word too, and prose that uses the word does not document the key. A name ending in "%d"
// is named with a number (`httpHeaderName1`); a prefix such as OV_PLUGIN_GRPC_ADDRESS_ with what
// follows it.
bool Mentions(const std::string& text, std::string name) {
  if (name.ends_with("%d")) name.replace(name.size() - 2, 2, "1");
  const bool prefix = name.back() == '_';
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const std::string opening = "`" + name;
  for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
    const size_t end = at + opening.size();
    if (end == text.size()) continue;
    if (text[end] == '`' || (prefix && word(text[end]))) return true;
  }
  return false;
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto readme = base::FindInSourceTree("README.md", OV_SOURCE_DIR);
    ASSERT_TRUE(readme.ok()) << readme.error().Message();
    readme_ = ReadAll(*readme);
    code_ = ReadCode(readme->parent_path());
  }
  std::string readme_;
  CodeNames code_;
};

TEST_F(ReadmeTest, DocumentsEveryEnvironmentVariableTheCodeLooksUp) {
  // The reader sees the variables it must see; otherwise an empty list would pass.
  EXPECT_EQ(code_.variables.count("PLUGIN_UNIX_SOCKET_DIR"), 1u);
  EXPECT_EQ(code_.variables.count("OV_PLUGIN_PROFILING_ENABLED"), 1u);
  EXPECT_EQ(code_.variables.count("NO_PROXY"), 1u);
  for (const auto& [name, file] : code_.variables) {
    EXPECT_TRUE(Mentions(readme_, name))
        << "README.md does not mention the environment variable " << name << " (read in " << file
        << "); add it to the Host environment section";
  }
}

TEST_F(ReadmeTest, DocumentsEverySettingsKeyTheCodeReads) {
  for (const char* key : {"deploymentType", "networkErrorRetries", "exploreSqlDatasourceUid",
                          "apiKey", "apiSecret"}) {
    EXPECT_EQ(code_.settings_keys.count(key), 1u) << key;
  }
  for (const auto& [key, file] : code_.settings_keys) {
    EXPECT_TRUE(Mentions(readme_, key))
        << "README.md does not mention the settings key " << key << " (read in " << file
        << "); add it to the Configuration section";
  }
}

// The text between "## <title>" and the next section.
std::string Section(const std::string& readme, const std::string& title) {
  const size_t start = readme.find("\n## " + title + "\n");
  if (start == std::string::npos) return {};
  return readme.substr(start, readme.find("\n## ", start + 1) - start);
}

TEST_F(ReadmeTest, EveryLogMessageAndAttributeIsOneTheCodeWrites) {
  static const std::regex kCode("`([^`]+)`");
  const std::string logs = Section(readme_, "Logs");
  size_t names = 0;
  for (std::sregex_iterator it(logs.begin(), logs.end(), kCode), e; it != e; ++it) {
    std::string name = (*it)[1].str();
    if (name.starts_with("{")) continue;                // the example record
    std::replace(name.begin(), name.end(), '\n', ' ');  // a name the README wraps
    ++names;
    EXPECT_NE(code_.text.find("\"" + name + "\""), std::string::npos)
        << "the Logs section names `" << name
        << "`, which no source writes; change it to what the plugin logs now";
  }
  EXPECT_GE(names, 20u) << "the Logs section is not where it was";
}

// The messages of the Troubleshooting table's first column, as the README writes them: in
// backticks, with X, N, Ns, a quoted example or "..." where the actual message has a value.
std::vector<std::string> TroubleshootingMessages(const std::string& readme) {
  std::istringstream lines(Section(readme, "Troubleshooting"));
  static const std::regex kCode("`([^`]+)`");
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string first = line.substr(0, line.find(" | "));
    for (std::sregex_iterator it(first.begin(), first.end(), kCode), e; it != e; ++it) {
      messages.push_back((*it)[1].str());
    }
  }
  return messages;
}

TEST_F(ReadmeTest, EveryTroubleshootingMessageIsOneThePluginWrites) {
  // Written by the system's dynamic loader, not by the plugin.
  const std::set<std::string> not_ours = {"error while loading shared libraries: ..."};
  static const std::regex kValue(R"re(\bNs?\b|\bX\b|\.\.\.|"[^"]*")re");
  const std::vector<std::string> messages = TroubleshootingMessages(readme_);
  EXPECT_GE(messages.size(), 15u) << "the Troubleshooting table is not where it was";
  for (const std::string& message : messages) {
    if (not_ours.count(message) > 0) continue;
    // Each fixed piece between the values is in the code as written.
    for (std::sregex_token_iterator it(message.begin(), message.end(), kValue, -1), e; it != e;
         ++it) {
      const std::string piece(base::TrimSpace(it->str()));
      if (piece.size() < 6) continue;
      EXPECT_NE(code_.text.find(piece), std::string::npos)
          << "the Troubleshooting message `" << message << "`: no source writes \"" << piece
          << "\"; change the README to the message the plugin writes now";
    }
  }
}

// The families of the plugin's metrics text ("# TYPE name kind" lines).
std::set<std::string> MetricFamilies(const std::string& text) {
  static const std::regex kType(R"re(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) )re");
  std::set<std::string> families;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kType)) families.insert(m[1].str());
  }
  return families;
}

TEST_F(ReadmeTest, DocumentsEveryMetricFamilyThePluginReports) {
  tools::cube_devserver::DevServer cube(tools::cube_devserver::ServerOptions{});
  ASSERT_FALSE(cube.Start());
  auto plugin = tools::testhost::Plugin::Start({});
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  auto deadline = [] {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  };
  // A query to Cube, so that the request, instance and outgoing-request families have samples.
  pluginv2::QueryDataResponse answer;
  grpc::Status status = pluginv2::Data::NewStub((*plugin)->Channel())
                            ->QueryData(deadline().get(),
                                        tools::testhost::DevQueryRequest(
                                            cube.URL(), tools::testhost::kDevOrdersQuery),
                                        &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  pluginv2::CollectMetricsResponse metrics;
  status = pluginv2::Diagnostics::NewStub((*plugin)->Channel())
               ->CollectMetrics(deadline().get(), pluginv2::CollectMetricsRequest(), &metrics);
  ASSERT_TRUE(status.ok()) << status.error_message();
  (void)(*plugin)->Shutdown();
  (*plugin)->Wait();

  const std::set<std::string> families = MetricFamilies(metrics.metrics().prometheus());
  for (const char* expected : {"orvane_plugin_request_total", "grpc_server_handled_total",
                               "plugins_datasource_request_total", "process_open_fds"}) {
    EXPECT_EQ(families.count(expected), 1u) << expected;
  }
  for (const std::string& family : families) {
    EXPECT_TRUE(Mentions(readme_, family)) << "README.md does not mention the metric family "
                                           << family << "; add it to the Metrics section";
  }
}

TEST_F(ReadmeTest, NamesTheVersionOfThisBuild) {
  auto info = build::buildinfo::GetInfo();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_THAT(readme_, ::testing::HasSubstr("Version " + info->Version + ":"))
      << "README.md names another version than the project's " << info->Version;
}

}  // namespace
