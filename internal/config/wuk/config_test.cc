#include "internal/config/wuk/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/config/test_util.h"
#include "lib/testutil/files.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/temp_dir.h"

namespace wukd::config {
namespace {

using logging::Level;
using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testutil::LogCapture;
using testutil::TempDir;

class UserConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    env_.Set("HOME", home_.path());
  }
  std::string Dir() const { return home_.path() + "/.wuk"; }
  std::string File() const { return Dir() + "/config.yaml"; }
  void WriteConfig(const std::string& body) {
    ::mkdir(Dir().c_str(), 0755);
    testutil::WriteFile(File(), body);
  }
  const auto& Conf() const { return UserConf().Bootstrap; }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir home_;
  ScopedEnv env_;
  LogCapture log_;
};

TEST_F(UserConfigTest, FirstRunCreatesTheDirectoryAndAnEmptyFile) {
  mode_t old = ::umask(0);
  LoadUserConfig();
  ::umask(old);

  EXPECT_EQ(testutil::ReadFile(File()), "{}\n");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);

  EXPECT_EQ(UserConf().absPath, File());
  EXPECT_FALSE(Conf().has_platform());
  auto debug = log_.At(Level::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message,
            "unable to load config file: open " + File() + ": no such file or directory");
  EXPECT_EQ(debug[0].fields.at("path"), File());
  auto info = log_.At(Level::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "");
  EXPECT_EQ(info[0].fields.at("path"), File());

  // The next start reads that file quietly.
  log_.Clear();
  LoadUserConfig();
  EXPECT_TRUE(log_.At(Level::kDebug).empty());
  EXPECT_FALSE(Conf().has_platform());
}

TEST_F(UserConfigTest, CreatedFileIsPrivateWhateverTheUmask) {
  // The user's tool keeps its access token in this file.
  for (mode_t mask : {0000, 0002, 0022, 0027, 0077}) {
    testutil::RemoveTree(Dir());
    mode_t old = ::umask(mask);
    LoadUserConfig();
    ::umask(old);
    EXPECT_EQ(Mode(Dir()), 0700u) << std::oct << mask;
    EXPECT_EQ(Mode(File()), 0600u) << std::oct << mask;
    EXPECT_EQ(testutil::ReadFile(File()), "{}\n");
  }
}

TEST_F(UserConfigTest, ExistingModesAreKept) {
  // A missing file is created in an existing directory, whose mode stays.
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  LoadUserConfig();
  EXPECT_EQ(Mode(Dir()), 0755u);
  EXPECT_EQ(Mode(File()), 0600u);
  // An existing file is read as it is.
  testutil::WriteFile(File(), "platform:\n  endpoint: e\n");
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  LoadUserConfig();
  EXPECT_EQ(Mode(File()), 0644u);
  EXPECT_EQ(testutil::ReadFile(File()), "platform:\n  endpoint: e\n");
  EXPECT_EQ(Conf().platform().endpoint(), "e");
}

TEST_F(UserConfigTest, FileWrittenMeanwhileIsLeftUntouchedAndRead) {
  // The user's tool logs in between the daemon's read and its creation of
  // the default file.
  struct Case {
    const char* what;
    std::string body;
    const char* endpoint;
    size_t warnings;  // the second read's parse error
  } cases[] = {
      {"a configuration", "platform:\n  accessToken: tool-token\n  endpoint: tool-ep\n", "tool-ep",
       0},
      {"half a configuration", "platform:\n  endpoint: [\n", "", 1},
  };
  for (const auto& c : cases) {
    testutil::RemoveTree(Dir());
    beforeDefaultConfigFile = [&] {
      ::mkdir(Dir().c_str(), 0755);
      testutil::WriteFile(File(), c.body);
      ::chmod(File().c_str(), 0644);
    };
    log_.Clear();
    LoadUserConfig();
    beforeDefaultConfigFile = nullptr;
    EXPECT_EQ(testutil::ReadFile(File()), c.body) << c.what;
    EXPECT_EQ(Mode(File()), 0644u) << c.what;
    EXPECT_EQ(Conf().platform().endpoint(), c.endpoint) << c.what;
    auto debug = log_.At(Level::kDebug);
    ASSERT_EQ(debug.size(), 1u) << c.what;
    EXPECT_EQ(debug[0].message,
              "unable to load config file: open " + File() + ": no such file or directory");
    EXPECT_EQ(log_.At(Level::kWarning).size(), c.warnings) << c.what;
  }
}

TEST_F(UserConfigTest, SymbolicLinksAreNotWrittenThrough) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  const std::string target = home_.path() + "/elsewhere.yaml";
  ASSERT_EQ(::symlink(target.c_str(), File().c_str()), 0);

  // Dangling: nothing is created at the target, the link stays, loading goes
  // on without a file.
  LoadUserConfig();
  struct stat st;
  EXPECT_NE(::stat(target.c_str(), &st), 0);
  ASSERT_EQ(::lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(Conf().has_platform());
  ASSERT_EQ(log_.At(Level::kDebug).size(), 1u);

  // Once the target exists it is read through the link.
  testutil::WriteFile(target, "platform:\n  endpoint: linked\n");
  LoadUserConfig();
  EXPECT_EQ(Conf().platform().endpoint(), "linked");
  EXPECT_EQ(testutil::ReadFile(target), "platform:\n  endpoint: linked\n");
}

TEST_F(UserConfigTest, EmptyFileLoadsQuietly) {
  WriteConfig("");
  LoadUserConfig();
  EXPECT_EQ(testutil::ReadFile(File()), "");
  EXPECT_FALSE(Conf().has_platform());
  EXPECT_TRUE(log_.At(Level::kDebug).empty());
  ASSERT_EQ(log_.At(Level::kInfo).size(), 1u);
  EXPECT_EQ(log_.At(Level::kInfo)[0].message, "");
}

TEST_F(UserConfigTest, BadFilesAreLeftUntouchedAndTheEnvironmentStillApplies) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"syntax error", "platform:\n  accessToken: [unclosed\n  endpoint: x\n"},
      {"top level is a list", "- platform\n- x\n"},
      {"top level is text", "platform\n"},
      {"tab indentation", "platform:\n\taccessToken: t\n"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.body);
    env_.Set("WUK_PLATFORM_ENDPOINT", "https://env");
    log_.Clear();
    LoadUserConfig();
    EXPECT_EQ(testutil::ReadFile(File()), c.body) << c.what;
    EXPECT_EQ(Conf().platform().endpoint(), "https://env") << c.what;
    EXPECT_EQ(Conf().platform().access_token(), "") << c.what;
    // A file the user wrote and the daemon cannot use: a warning with the
    // parser's reason.
    EXPECT_TRUE(log_.At(Level::kDebug).empty()) << c.what;
    auto warnings = log_.At(Level::kWarning);
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_THAT(warnings[0].message, HasSubstr("unable to load config file: ")) << c.what;
    EXPECT_EQ(warnings[0].fields.at("path"), File()) << c.what;
  }
  log_.Clear();
  WriteConfig("platform:\n  accessToken: [unclosed\n  endpoint: x\n");
  LoadUserConfig();
  ASSERT_EQ(log_.Messages(Level::kWarning).size(), 1u);
  EXPECT_THAT(log_.Messages(Level::kWarning)[0],
              HasSubstr("unable to load config file: convert yaml to json: "));
}

TEST_F(UserConfigTest, OnlyARegularFileOfAtMostOneMiBIsRead) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;  // the end of the warning
  };
  const std::string file = File();
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       ": not a regular file (a FIFO)"},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); },
       ": not a regular file (a character device)"},
      {"2 MiB file",
       [&] {
         ASSERT_TRUE(
             testutil::WriteFile(file, "platform:\n  endpoint: big\n" + std::string(2 << 20, '#')));
       },
       ": file too large: 2097178 bytes, more than 1048576"},
  };
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    c.make();
    env_.Set("WUK_PLATFORM_PROJECT", "from-env");
    struct stat before;
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    log_.Clear();
    LoadUserConfig();
    // As for an empty file: the environment alone.
    EXPECT_EQ(Conf().platform().endpoint(), "");
    EXPECT_EQ(Conf().platform().project(), "from-env");
    EXPECT_THAT(log_.Messages(Level::kWarning),
                ::testing::ElementsAre("unable to load config file: read " + file + c.reason));
    EXPECT_TRUE(log_.At(Level::kDebug).empty());
    struct stat after;  // left as it was
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  // A link to a regular file is read through.
  ::unlink(file.c_str());
  const std::string target = home_.path() + "/elsewhere.yaml";
  ASSERT_TRUE(testutil::WriteFile(target, "platform:\n  endpoint: linked\n"));
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  log_.Clear();
  LoadUserConfig();
  EXPECT_EQ(Conf().platform().endpoint(), "linked");
  EXPECT_TRUE(log_.At(Level::kWarning).empty());
}

TEST_F(UserConfigTest, UnreadablePathIsNotReplaced) {
  // A directory where the file belongs: it exists, but cannot be read.
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(File().c_str(), 0755), 0);
  LoadUserConfig();
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  auto debug = log_.At(Level::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "unable to load config file: read " + File() + ": is a directory");
}

TEST_F(UserConfigTest, FileWithoutReadPermissionIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteConfig("platform:\n  endpoint: e\n");
  ASSERT_EQ(::chmod(File().c_str(), 0), 0);
  LoadUserConfig();
  ::chmod(File().c_str(), 0644);
  EXPECT_EQ(testutil::ReadFile(File()), "platform:\n  endpoint: e\n");
  EXPECT_EQ(Conf().platform().endpoint(), "");
}

TEST_F(UserConfigTest, FileKeysMatchJsonNamesIgnoringCase) {
  struct Case {
    const char* key;
    bool reaches;
  } cases[] = {
      {"accessToken", true}, {"accesstoken", true},   {"AccessToken", true},
      {"ACCESSTOKEN", true}, {"access_token", false}, {"access-token", false},
  };
  for (const auto& c : cases) {
    WriteConfig(std::string("Platform:\n  ") + c.key + ": file-token\n");
    LoadUserConfig();
    EXPECT_EQ(Conf().platform().access_token(), c.reaches ? "file-token" : "") << c.key;
    EXPECT_TRUE(Conf().has_platform()) << c.key;
  }
}

TEST_F(UserConfigTest, EnvironmentWinsOverTheFileWhateverTheKeyCase) {
  for (const char* key : {"accessToken", "accesstoken", "AccessToken", "ACCESSTOKEN"}) {
    WriteConfig(std::string("PLATFORM:\n  ") + key + ": file-token\n  endpoint: file-ep\n");
    env_.Set("WUK_PLATFORM_ACCESSTOKEN", "env-token");
    LoadUserConfig();
    EXPECT_EQ(Conf().platform().access_token(), "env-token") << key;
    EXPECT_EQ(Conf().platform().endpoint(), "file-ep") << key;
  }
}

TEST_F(UserConfigTest, VariablesThatReachNoField) {
  WriteConfig("platform:\n  accessToken: file-token\n");
  env_.Set("WUK_PLATFORM_ACCESS_TOKEN", "x");  // two levels: access, token
  env_.Set("WUK_DEBUG", "1");                  // the logging switch
  env_.Set("WUKD_PLATFORM_ACCESSTOKEN", "d");  // the daemon's prefix
  env_.Set("wuk_platform_accesstoken", "l");   // lower-case prefix
  LoadUserConfig();
  EXPECT_EQ(Conf().platform().access_token(), "file-token");
  EXPECT_TRUE(log_.At(Level::kDebug).empty());
}

TEST_F(UserConfigTest, AllFieldsFromFileAndEnvironment) {
  WriteConfig(
      "platform:\n  endpoint: https://p\n  project: proj\n  plaintext: true\n"
      "  context:\n    userId: u1\n    orgId: o1\n");
  env_.Set("WUK_PLATFORM_CONTEXT_ORGID", "o2");
  LoadUserConfig();
  const auto& p = Conf().platform();
  EXPECT_EQ(p.endpoint(), "https://p");
  EXPECT_EQ(p.project(), "proj");
  EXPECT_TRUE(p.plaintext());
  EXPECT_EQ(p.context().user_id(), "u1");
  EXPECT_EQ(p.context().org_id(), "o2");
}

TEST_F(UserConfigTest, PlaintextFromTheEnvironment) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true},    {"t", true},  {"T", true},  {"TRUE", true},   {"True", true},
               {"true", true}, {"0", false}, {"f", false}, {"False", false}, {"", false}};
  for (const auto& c : cases) {
    WriteConfig("platform:\n  plaintext: true\n");
    env_.Set("WUK_PLATFORM_PLAINTEXT", c.value);
    LoadUserConfig();
    EXPECT_EQ(Conf().platform().plaintext(), c.want) << c.value;
  }
}

TEST_F(UserConfigTest, InfoLineIsTheRecordWithoutItsToken) {
  WriteConfig(
      "platform:\n  endpoint: https://p\n  accessToken: file-token-123\n  plaintext: true\n"
      "  context:\n    userId: u1\n");
  LoadUserConfig();
  auto info = log_.At(Level::kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message,
            "platform { endpoint: \"https://p\" plaintext: true context { user_id: \"u1\" } }");
  EXPECT_EQ(info[0].fields.at("path"), File());
  for (const auto& line : log_.Lines()) {
    EXPECT_THAT(line.message, Not(HasSubstr("file-token-123")));
  }
  // Only the logged copy lost the token.
  EXPECT_EQ(Conf().platform().access_token(), "file-token-123");
}

TEST_F(UserConfigTest, InfoLineKeepsPercentSigns) {
  WriteConfig("platform:\n  project: \"100%v\"\n");
  LoadUserConfig();
  ASSERT_EQ(log_.At(Level::kInfo).size(), 1u);
  EXPECT_EQ(log_.At(Level::kInfo)[0].message, "platform { project: \"100%v\" }");
}

TEST(GetConfigAbsPathTest, JoinsAndCleans) {
  struct Case {
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/u", "/home/u/.wuk/config.yaml"},
      {"/home/u/", "/home/u/.wuk/config.yaml"},
      {"/home//u/./x/..", "/home/u/.wuk/config.yaml"},
      {"/", "/.wuk/config.yaml"},
      {"rel", "rel/.wuk/config.yaml"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("HOME", c.home);
    auto got = getConfigAbsPath();
    ASSERT_TRUE(got) << c.home;
    EXPECT_EQ(*got, c.want) << c.home;
  }
  for (bool set_empty : {false, true}) {
    ScopedEnv env;
    if (set_empty) env.Set("HOME", "");
    auto got = getConfigAbsPath();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Lookup user home dir: $HOME is not defined");
  }
}

class PersistTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(PersistTest, WritesSortedYaml) {
  UserGlobalConfig store;
  store.absPath = dir_.path() + "/a/b/config.yaml";
  ASSERT_TRUE(store.Persist({}));
  EXPECT_EQ(testutil::ReadFile(store.absPath), "{}\n");

  veltora::wuk::v1alpha1::configs::Bootstrap b;
  b.mutable_platform()->set_endpoint("https://p");
  b.mutable_platform()->set_plaintext(true);
  b.mutable_platform()->mutable_context()->set_org_id("o");
  store.absPath = dir_.path() + "/a/other.yaml";
  ASSERT_TRUE(store.Persist(b));
  EXPECT_EQ(testutil::ReadFile(store.absPath),
            "platform:\n  context:\n    orgId: o\n  endpoint: https://p\n  plaintext: true\n");
  EXPECT_EQ(store.Bootstrap.platform().endpoint(), "https://p");
}

TEST_F(PersistTest, NeverReplacesWhatIsThere) {
  const std::string file = dir_.path() + "/file.yaml";
  const std::string target = dir_.path() + "/target.yaml";
  testutil::WriteFile(file, "mine\n");
  testutil::WriteFile(target, "theirs\n");
  ::symlink(target.c_str(), (dir_.path() + "/link.yaml").c_str());
  ::symlink((dir_.path() + "/nowhere.yaml").c_str(), (dir_.path() + "/dangling.yaml").c_str());
  ::mkdir((dir_.path() + "/dir.yaml").c_str(), 0755);
  for (const char* name : {"/file.yaml", "/link.yaml", "/dangling.yaml", "/dir.yaml"}) {
    UserGlobalConfig store;
    store.absPath = dir_.path() + name;
    auto st = store.Persist({});
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "open " + store.absPath + ": file exists");
    EXPECT_EQ(st.error().reason(), kConfigFileExists);
  }
  EXPECT_EQ(testutil::ReadFile(file), "mine\n");
  EXPECT_EQ(testutil::ReadFile(target), "theirs\n");
  struct stat st;
  EXPECT_NE(::stat((dir_.path() + "/nowhere.yaml").c_str(), &st), 0);
}

TEST_F(PersistTest, SystemErrorsAreReturned) {
  testutil::WriteFile(dir_.path() + "/file", "x");
  UserGlobalConfig store;
  store.absPath = dir_.path() + "/file/sub/config.yaml";
  auto st = store.Persist({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + dir_.path() + "/file: not a directory");
}

class UserConfigDeathTest : public UserConfigTest {};

TEST_F(UserConfigDeathTest, HomeUnsetIsFatalWithoutPath) {
  env_.Unset("HOME");
  EXPECT_EXIT(LoadUserConfig(), ExitedWithCode(1),
              AllOf(HasSubstr("fatal|Lookup user home dir: $HOME is not defined\n"),
                    Not(HasSubstr("path="))));
}

TEST_F(UserConfigDeathTest, UnwritableDefaultFileIsFatal) {
  // .wuk is a dangling link: the file is missing but cannot be created.
  ASSERT_EQ(::symlink("/nonexistent/wukd-test", Dir().c_str()), 0);
  EXPECT_EXIT(LoadUserConfig(), ExitedWithCode(1),
              HasSubstr("fatal|unable to create default empty config file: mkdir " + Dir() +
                        ": file exists|path=" + File()));
}

TEST_F(UserConfigDeathTest, UndecodableValueIsFatal) {
  struct Case {
    const char* file;
    const char* var;
    const char* field;
  } cases[] = {
      {"", "yes", "'platform.plaintext' cannot read the text as a boolean"},
      {"platform:\n  plaintext: maybe\n", nullptr, "'platform.plaintext'"},
      {"platform: x\n", nullptr, "'platform' expected a map"},
      {"platform:\n  context: [a]\n", nullptr, "'platform.context' expected a map"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    if (c.var) env_.Set("WUK_PLATFORM_PLAINTEXT", c.var);
    EXPECT_EXIT(LoadUserConfig(), ExitedWithCode(1),
                AllOf(HasSubstr("fatal|unable to unmarshal config: "), HasSubstr(c.field),
                      HasSubstr("|config=<nil>|path=" + File())))
        << c.file;
    env_.Unset("WUK_PLATFORM_PLAINTEXT");
  }
}

TEST_F(UserConfigDeathTest, FatalLineNeverShowsTheToken) {
  WriteConfig(
      "platform:\n  accessToken: [tok-1234567]\n"
      "\"\":\n  \"\":\n    accessToken: tok-7654321\n");
  EXPECT_EXIT(LoadUserConfig(), ExitedWithCode(1),
              AllOf(HasSubstr("'platform.access_token' expected text, got a list"),
                    HasSubstr(R"(config={"accesstoken":"[redacted]"})"),
                    Not(HasSubstr("tok-1234567")), Not(HasSubstr("tok-7654321"))));
}

}  // namespace
}  // namespace wukd::config
