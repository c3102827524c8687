// getFileAbsPath on a real file system: which path a request's file name
// resolves to, and which files it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "internal/apiserver/grpcsvc/file.h"
#include "lib/testutil/temp_dir.h"

namespace wukd::grpcsvc {
namespace {

class GetFileAbsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void MakeFile(const std::string& rel) {
    int fd = ::open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  void MakeDir(const std::string& rel) { ASSERT_EQ(::mkdir(Path(rel).c_str(), 0755), 0) << rel; }

  testutil::TempDir tmp_{"wukd_file_path_test."};
  const std::string dir_ = tmp_.path();
  std::string cwd_;
};

TEST_F(GetFileAbsPathTest, OnlyTheLeadingPrefixIsRemoved) {
  MakeDir("files");
  MakeDir("profiles");
  MakeFile("files/a.bin");
  MakeFile("profiles/x.bin");
  MakeFile("a.bin");
  MakeFile("prox.bin");  // where "/profiles/x.bin" would land if every "files/" went
  ASSERT_EQ(::symlink(Path("a.bin").c_str(), Path("link.bin").c_str()), 0);

  struct Case {
    std::string name, want;
  } cases[] = {
      {"files/" + Path("files/a.bin"), Path("files/a.bin")},
      {Path("files/a.bin"), Path("files/a.bin")},
      {Path("profiles/x.bin"), Path("profiles/x.bin")},
      {"files/" + Path("profiles/x.bin"), Path("profiles/x.bin")},
      {"files/" + Path("a.bin"), Path("a.bin")},
      // Relative names stay relative to the working directory.
      {"files/a.bin", "a.bin"},
      {"files/files/a.bin", "files/a.bin"},
      {"a.bin", "a.bin"},
      // Not cleaned, and a link's own path names the file.
      {"files/" + dir_ + "//./a.bin", dir_ + "//./a.bin"},
      {"files/" + Path("link.bin"), Path("link.bin")},
  };
  for (const auto& c : cases) {
    auto got = getFileAbsPath(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(GetFileAbsPathTest, OnlyRegularFilesAreAccepted) {
  MakeDir("dir");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(Path("fifo").c_str(), Path("fifo-link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", Path("zero-link").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = Path("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::string pipe = "File path is a named pipe, should be a regular file";
  const std::string chr = "File path is a character device, should be a regular file";
  const std::string dir = "File path is dir, should be file";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"files/" + Path("fifo"), pipe},
      {"files/" + Path("fifo-link"), pipe},
      {"files//dev/zero", chr},
      {"/dev/null", chr},
      {"files/" + Path("zero-link"), chr},
      {"files/" + Path("sock"), "File path is a socket, should be a regular file"},
      {"files/" + Path("dir"), dir},
      {"files/" + Path("dir-link"), dir},
      {"files/dir", dir},
      {"files/" + Path("missing.bin"),
       "File not exist: stat " + Path("missing.bin") + ": no such file or directory"},
      {"", "File not exist: stat : no such file or directory"},
      {"files/", "File not exist: stat : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = getFileAbsPath(c.name);
    ASSERT_FALSE(got) << c.name << " resolved to " << *got;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  ::close(sock);
}

TEST_F(GetFileAbsPathTest, ANulByteIsAnInvalidPath) {
  MakeFile("a.bin");
  using namespace std::string_literals;
  // Each would reach the system as the name before the NUL (a.bin), while
  // the records would name the whole text.
  for (const std::string& name : {"files/"s + Path("a.bin") + "\0/etc/shadow"s,
                                  Path("a.bin") + "\0"s, "files/\0"s + Path("a.bin")}) {
    auto got = getFileAbsPath(name);
    ASSERT_FALSE(got) << "resolved to " << *got;
    EXPECT_EQ(got.error().text(), "Invalid file path: it contains a NUL byte");
    EXPECT_EQ(got.error().code(), base::Code::kInvalidArgument);
    EXPECT_FALSE(checkedFilePath(name));
  }
  EXPECT_EQ(checkedFilePath("files/" + Path("a.bin")).value(), Path("a.bin"));
}

}  // namespace
}  // namespace wukd::grpcsvc
