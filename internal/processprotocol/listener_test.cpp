/*
 * Checks the listening socket against the real file system: each test gets a temporary directory
 * of its own, listens at paths in it and looks at the outcome through stat, a client connection
 * and the error text. One test follows the socket file through a move and repeated closes, the
 * other goes through the ways binding can fail.
 */
#include "internal/processprotocol/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "base/temp_for_test.h"

namespace internal::processprotocol {
namespace {

using ::testing::StartsWith;

class UnixListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("unix-listener");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code, remove_all reports a failure there instead of throwing, so a leftover
    // directory does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  bool Connects(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Succeeds as soon as the socket listens, though nobody accepts here: the connection waits in
    // the backlog.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_;
};

TEST_F(UnixListenerTest, ListensAtThePathAndClosingRemovesTheSocketFile) {
  const std::string path = dir_ + "/plugin1";
  auto listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  EXPECT_TRUE(Connects(path));
  // A moved-from listener owns nothing: only the last owner closes.
  UnixListener moved(std::move(*listener));
  listener->Close();
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(moved.path(), path);
  moved.Close();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Connects(path));
  moved.Close();  // a second close is harmless
}

TEST_F(UnixListenerTest, FailuresNameThePathAndTheStep) {
  const std::string path = dir_ + "/plugin2";
  auto first = UnixListener::Listen(path);
  ASSERT_TRUE(first.ok());
  auto taken = UnixListener::Listen(path);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "listen unix " + path + ": bind: address already in use");
  // The failed attempt leaves the other listener's socket alone.
  EXPECT_TRUE(Connects(path));

  auto missing = UnixListener::Listen(dir_ + "/no/such/dir/plugin");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              StartsWith("listen unix " + dir_ + "/no/such/dir/plugin: bind: "));
  // The file name alone has 200 characters, more than sun_path holds (108 bytes on Linux), so no
  // valid address exists for it, and the error must still name the bind step.
  auto too_long = UnixListener::Listen(dir_ + "/" + std::string(200, 'p'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().Message(), ::testing::HasSubstr(": bind: invalid argument"));
}

}  // namespace
}  // namespace internal::processprotocol
