// The upload engine against a real object store (Ceph RADOS Gateway on
// loopback over HTTPS, started once for the binary unless S3GW_ENDPOINT is
// set), with the objects read back by an independent client (boto3) and a
// TCP proxy that cuts the connections in the middle of a multipart upload.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db.h"
#include "lib/s3/client.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/shell.h"
#include "lib/testutil/temp_dir.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_index.h"
#include "pkg/storage/upload_info.h"
#include "pkg/util/file.h"

namespace wukd {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using veltora::wukd::v1alpha1::enums::UploadStateEnum;

const std::string kSource = WUKD_SOURCE_DIR;

std::string run(const std::string& cmd, int* status = nullptr) {
  auto r = testutil::RunShell(cmd);
  if (status) *status = r.status;
  return r.output;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Gateway : public ::testing::Environment {
 public:
  void SetUp() override {
    if (env("S3GW_ENDPOINT").empty()) {
      dir_ =
          (fs::temp_directory_path() / ("wukd-engine-gw-" + std::to_string(::getpid()))).string();
      int rc = 0;
      std::string out = run(kSource + "/scripts/s3-gateway-start.sh " + dir_, &rc);
      ASSERT_EQ(rc, 0) << out;
      std::istringstream lines(out);
      std::string line;
      while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
          ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
      }
      started_ = true;
    }
    ::setenv("SSL_CERT_FILE", env("S3GW_CA_FILE").c_str(), 1);
    ASSERT_FALSE(env("S3GW_ENDPOINT").empty());
  }
  void TearDown() override {
    if (started_) run(kSource + "/scripts/s3-gateway-stop.sh " + dir_ + " 2>&1");
  }

 private:
  std::string dir_;
  bool started_ = false;
};

// The cutting proxy, driven over its standard input. Without `cutAfter` it
// only forwards (and counts what went upstream); with `rate`, each connection
// sends at most that many bytes a second upstream; with `smallAfterCut`, the
// cut lets small requests through afterwards (see cut_proxy.py).
class CutProxy {
 public:
  explicit CutProxy(int64_t cutAfter = -1, int64_t rate = 0, int64_t smallAfterCut = -1) {
    std::string ep = env("S3GW_ENDPOINT");
    auto colon = ep.rfind(':');
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = kSource + "/test/engine/cut_proxy.py";
      std::string host = ep.substr(0, colon), port = ep.substr(colon + 1);
      std::vector<std::string> args = {"python3", script, host, port};
      if (cutAfter >= 0) args.push_back(std::to_string(cutAfter));
      if (rate > 0) {
        args.push_back("--rate");
        args.push_back(std::to_string(rate));
      }
      if (smallAfterCut >= 0) {
        args.push_back("--small-after-cut");
        args.push_back(std::to_string(smallAfterCut));
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    std::string first = readLine();
    port_ = first.substr(first.find(' ') + 1);
  }
  ~CutProxy() {
    std::fclose(to_);  // end of input ends the proxy
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    std::fclose(from_);
  }
  std::string endpoint() const { return "127.0.0.1:" + port_; }
  void Up() { command("up"); }
  // Resets the busiest connection and refuses new ones; the others go on.
  void CutOne() { command("cutone"); }
  // Bytes sent upstream since the start (or the last Up).
  int64_t Count() { return number("count"); }
  // Connections open now.
  int64_t Conns() { return number("conns"); }

 private:
  void command(const std::string& cmd) {
    std::fputs((cmd + "\n").c_str(), to_);
    std::fflush(to_);
    for (std::string line; (line = readLine()) != "ok " + cmd;) {
      if (line.empty()) break;  // the proxy is gone
      last_ = line;
    }
  }
  int64_t number(const std::string& cmd) {
    last_.clear();
    command(cmd);
    if (!last_.starts_with(cmd + " ")) return -1;
    return std::stoll(last_.substr(cmd.size() + 1));
  }
  std::string readLine() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_;
  FILE* to_;
  FILE* from_;
  std::string port_;
  std::string last_;  // the last line before a command's "ok"
};

class EngineGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath_ = dir_ + "/db/uploader.db";
    db_->OpenAt(dbPath_);
    ASSERT_TRUE(db_->opened());
    manager_ = manager::NewUploadManager(db_, std::make_shared<manager::UploadProgress>());
    bucket_ = "engine_" + std::to_string(::getpid());
    run("python3 " + kSource + "/test/engine/s3tool.py mkbucket " + bucket_ + " 2>&1");
  }
  void TearDown() override {
    manager_->WaitIdle();
    db_->OpenAt(dir_ + "/released/db");
  }

  std::shared_ptr<s3::Client> client(const std::string& endpoint = env("S3GW_ENDPOINT")) {
    auto c = s3::Client::New({.endpoint = endpoint,
                              .credentials = {env("S3GW_ACCESS_KEY"), env("S3GW_SECRET_KEY"), ""},
                              .region = ""});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::shared_ptr<s3::Client>(std::move(*c)) : nullptr;
  }
  std::string makeFile(const std::string& name, int64_t size, unsigned seed) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t left = size; left > 0;) {
      for (auto& w : block) w = rng();
      int64_t n = std::min<int64_t>(left, block.size() * 8);
      out.write(reinterpret_cast<const char*>(block.data()), n);
      left -= n;
    }
    return path;
  }
  // What the independent client reads back: "sha256", "size", "tags".
  std::map<std::string, std::string> readBack(const std::string& key) {
    int rc = 0;
    std::string out =
        run("python3 " + kSource + "/test/engine/s3tool.py get " + bucket_ + " '" + key + "'", &rc);
    std::map<std::string, std::string> m;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return m;
  }
  // Every record of the store whose key ends in `path`, read with LevelDB
  // itself after the engine's handle has let go of the store.
  std::map<std::string, std::string> storeRecords(const std::string& path) {
    std::map<std::string, std::string> out;
    withRawStore([&](leveldb::DB& db) {
      std::unique_ptr<leveldb::Iterator> it(db.NewIterator({}));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        std::string k = it->key().ToString();
        if (k.ends_with(path)) out[k] = it->value().ToString();
      }
    });
    return out;
  }
  // The engine's own records of the path after an upload ended: storeRecords
  // without the upload's history (its info record, checked here to hold both
  // times, and its failure text, returned in `error`) and without the list's
  // index entry.
  std::map<std::string, std::string> engineRecords(const std::string& path,
                                                   std::string* error = nullptr) {
    auto out = storeRecords(path);
    std::erase_if(out,
                  [](const auto& r) { return r.first.starts_with(storage::kNewestIndexPrefix); });
    auto info = out.find(storage::keyUploadInfo(path));
    EXPECT_NE(info, out.end()) << "no info record";
    if (info != out.end()) {
      auto r = storage::ParseUploadInfo(info->second);
      EXPECT_GT(r.startUnixNano, 0);
      EXPECT_GE(r.endUnixNano, r.startUnixNano);
      out.erase(info);
    }
    auto failure = out.find(storage::keyUploadError(path));
    if (failure != out.end()) {
      if (error) *error = failure->second;
      out.erase(failure);
    }
    return out;
  }
  // Writes one record with LevelDB itself, the way the engine's handle is
  // bypassed in storeRecords.
  void putRawRecord(const std::string& key, const std::string& value) {
    withRawStore(
        [&](leveldb::DB& db) { EXPECT_TRUE(db.Put(leveldb::WriteOptions(), key, value).ok()); });
  }
  template <typename F>
  void withRawStore(F&& use) {
    db_->OpenAt(dir_ + "/released/db");
    {
      leveldb::DB* raw = nullptr;
      leveldb::Options o;
      EXPECT_TRUE(leveldb::DB::Open(o, dbPath_, &raw).ok());
      std::unique_ptr<leveldb::DB> db(raw);
      if (db) use(*db);
    }
    db_->OpenAt(dbPath_);
  }
  // One "upload <key> <id>" line per multipart upload the gateway holds open
  // in the bucket (boto3).
  std::string openUploads() {
    return run("python3 " + kSource + "/test/engine/s3tool.py uploads " + bucket_);
  }

  // An 80 MiB file (five parts) uploaded through a proxy that cuts every
  // connection once 72 MiB went upstream: the first parts complete, the last
  // breaks, and the records of the upload stay. Returns the recorded upload id
  // (empty, with a failure noted, when the records are not as expected).
  static constexpr int64_t kCutFileSize = 80 << 20;
  std::string leaveRecordsAfterCut(const std::string& path, const std::string& key) {
    auto digest = util::CalSha256AndSize(path);
    EXPECT_TRUE(digest);
    if (!digest) return "";
    CutProxy proxy(72 << 20);
    EXPECT_TRUE(
        manager_->FPutObject(client(proxy.endpoint()), path, {bucket_, key}, digest->first, {}));
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    auto records = storeRecords(path);
    auto parts = storage::ParseParts(records[storage::keyParts(path)]);
    EXPECT_TRUE(parts);
    if (!parts) return "";
    EXPECT_GE(parts->size(), 1u);
    EXPECT_LT(parts->size(), 5u);
    EXPECT_EQ(records[storage::keyUploadedSize(path)],
              std::to_string(int64_t(parts->size()) * (16 << 20)));
    EXPECT_EQ(records[storage::keyFileSha256(path)], digest->first);
    std::string id = records[storage::keyUploadId(path)];
    EXPECT_FALSE(id.empty());
    EXPECT_NE(openUploads().find(" " + id), std::string::npos) << "the upload stays open";
    return id;
  }

  testutil::TempDir tmp_{"wukd-engine-"};
  const std::string dir_ = tmp_.path();
  std::string dbPath_, bucket_;
  std::shared_ptr<storage::DB> db_ = std::make_shared<storage::DB>();
  std::shared_ptr<manager::UploadManager> manager_;
};

// The S3 requests of an attempt, from the request trace the engine logs at
// debug level.
struct Requests {
  int creates = 0;                                 // CreateMultipartUpload
  std::vector<std::pair<int, std::string>> parts;  // UploadPart: number, upload id
  std::vector<std::string> aborts;                 // AbortMultipartUpload: upload id
  int total = 0;                                   // every request line

  explicit Requests(const testutil::LogCapture& logs) {
    static const std::regex any(R"(^(GET|PUT|POST|DELETE|HEAD) \S+ HTTP/)");
    static const std::regex create(R"(^POST \S*\?uploads\S* HTTP/)");
    static const std::regex part(R"(^PUT \S*partNumber=(\d+)&uploadId=(\S+) HTTP/)");
    static const std::regex abort(R"(^DELETE \S*uploadId=(\S+) HTTP/)");
    for (const auto& m : logs.Messages(Level::kDebug)) {
      std::smatch g;
      if (!std::regex_search(m, any)) continue;
      ++total;
      if (std::regex_search(m, create)) ++creates;
      if (std::regex_search(m, g, part)) parts.emplace_back(std::stoi(g[1]), g[2]);
      if (std::regex_search(m, g, abort)) aborts.push_back(g[1]);
    }
  }
  std::set<int> PartsSentWith(const std::string& id) const {
    std::set<int> out;
    for (const auto& [n, i] : parts) {
      if (i == id) out.insert(n);
    }
    return out;
  }
};

// The upload id the engine reports using for `path` ("Get upload id: ..."),
// in order of the attempts' runs.
std::vector<std::string> uploadIdsUsed(const testutil::LogCapture& logs, const std::string& path) {
  std::vector<std::string> out;
  const std::string tail = " by: " + storage::keyUploadId(path);
  for (const auto& m : logs.Messages(Level::kInfo)) {
    if (m.starts_with("Get upload id: ") && m.ends_with(tail)) {
      out.push_back(m.substr(15, m.size() - 15 - tail.size()));
    }
  }
  return out;
}

TEST_F(EngineGateway, FilesOfEverySizeClassArriveIntact) {
  const int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t size;
    bool multipart;  // through the engine's own multipart upload
  } cases[] = {{"empty", 0, false},
               {"one", 1, false},
               {"below", 16 * MiB - 1, false},
               {"exact", 16 * MiB, false},
               {"above", 16 * MiB + 1, true},
               {"hundred", 100 * MiB + 12345, true}};
  const std::map<std::string, std::string> tags = {{"record", "records/r1"}, {"name", "a b&c"}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = makeFile(std::string(c.name) + ".bin", c.size, seed++);
    auto digest = util::CalSha256AndSize(path);
    ASSERT_TRUE(digest);
    std::string key = std::string("sizes/") + c.name + ".bin";
    ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, tags));
    manager_->WaitIdle();
    ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);

    auto back = readBack(key);
    EXPECT_EQ(back["sha256"], digest->first);
    EXPECT_EQ(back["size"], std::to_string(c.size));
    if (c.size < 16 * MiB) {
      // Tags of a single PUT are stored (the gateway drops those of multipart uploads).
      EXPECT_EQ(back["tags"], "name=a+b%26c&record=records%2Fr1");
    }
    auto records = engineRecords(path);
    std::map<std::string, std::string> want = {{storage::keyUploadState(path), "ACTIVE"}};
    if (c.multipart) want[storage::keyPercent(path)] = "100";
    EXPECT_EQ(records, want);
  }
}

TEST_F(EngineGateway, CutConnectionResumesWithTheSameUpload) {
  const int64_t MiB = 1 << 20;
  std::string path = makeFile("resume.bin", 100 * MiB + 777, 42);  // 7 parts
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  const std::string key = "resume/object.bin";
  // Four parts go at once: cutting after 4.5 parts' worth of bytes lets the
  // first four complete and breaks the others.
  CutProxy proxy(72 * MiB);
  auto viaProxy = client(proxy.endpoint());
  testutil::LogCapture logs;

  ASSERT_TRUE(manager_->FPutObject(viaProxy, path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
  auto records = storeRecords(path);
  std::string uploadId = records[storage::keyUploadId(path)];
  ASSERT_FALSE(uploadId.empty());
  auto parts = storage::ParseParts(records[storage::keyParts(path)]);
  ASSERT_TRUE(parts);
  size_t k = parts->size();
  ASSERT_GE(k, 1u);
  ASSERT_LT(k, 7u);
  EXPECT_EQ(records[storage::keyUploadedSize(path)], std::to_string(int64_t(k) * 16 * MiB));
  EXPECT_EQ(records[storage::keyFileSize(path)], std::to_string(100 * MiB + 777));
  EXPECT_EQ(records[storage::keyFileSha256(path)], digest->first);
  EXPECT_EQ(records[storage::keyUploadState(path)], "FAILED");
  EXPECT_FALSE(readBack(key).count("sha256"));

  proxy.Up();
  logs.Clear();
  ASSERT_TRUE(manager_->FPutObject(viaProxy, path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);

  std::set<int> recorded;
  for (const auto& p : *parts) recorded.insert(p.PartNumber);
  std::set<int> sent;
  std::regex partLine(R"(^PUT \S*partNumber=(\d+)&uploadId=(\S+) HTTP)");
  for (const auto& m : logs.Messages(Level::kDebug)) {
    std::smatch g;
    if (std::regex_search(m, g, partLine)) {
      sent.insert(std::stoi(g[1]));
      EXPECT_EQ(g[2], uploadId);
    }
  }
  for (int p = 1; p <= 7; ++p) {
    if (recorded.contains(p)) {
      EXPECT_TRUE(logs.Has(Level::kInfo, base::Sprintf("Part: %d already uploaded", p)));
      EXPECT_FALSE(sent.contains(p)) << p;
    } else {
      EXPECT_TRUE(logs.Has(Level::kInfo, base::Sprintf("Part: %d need to upload", p)));
      EXPECT_TRUE(sent.contains(p)) << p;
    }
  }
  EXPECT_TRUE(
      logs.Has(Level::kInfo, "Get upload id: " + uploadId + " by: " + storage::keyUploadId(path)));
  auto back = readBack(key);
  EXPECT_EQ(back["sha256"], digest->first);
  EXPECT_EQ(engineRecords(path),
            (std::map<std::string, std::string>{{storage::keyUploadState(path), "ACTIVE"},
                                                {storage::keyPercent(path), "100"}}));
  EXPECT_EQ(run("python3 " + kSource + "/test/engine/s3tool.py uploads " + bucket_), "");
}

TEST_F(EngineGateway, RecordsOfAChangedFileAreNeverReused) {
  const int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t newSize;
  } cases[] = {{"same size, other bytes", kCutFileSize}, {"other size", 40 * MiB + 3}};
  unsigned seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "changed" + std::to_string(seed) + ".bin";
    const std::string key = "changed/" + name;
    std::string path = makeFile(name, kCutFileSize, seed++);
    std::string oldId = leaveRecordsAfterCut(path, key);
    ASSERT_FALSE(oldId.empty());

    path = makeFile(name, c.newSize, seed++);  // rewritten in place
    auto digest = util::CalSha256AndSize(path);
    ASSERT_TRUE(digest);
    testutil::LogCapture logs;
    ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, {}));
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);

    EXPECT_TRUE(logs.Has(Level::kWarning, "Recorded upload: " + oldId + " of: " + path +
                                              " is for other content, start a new upload"));
    Requests req(logs);
    EXPECT_EQ(req.aborts, std::vector<std::string>{oldId});
    EXPECT_EQ(req.creates, 1);
    auto ids = uploadIdsUsed(logs, path);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], oldId);
    EXPECT_TRUE(req.PartsSentWith(oldId).empty());
    std::set<int> all;
    for (int p = 1; p <= (c.newSize + 16 * MiB - 1) / (16 * MiB); ++p) all.insert(p);
    EXPECT_EQ(req.PartsSentWith(ids[0]), all);

    auto back = readBack(key);
    EXPECT_EQ(back["sha256"], digest->first);
    EXPECT_EQ(back["size"], std::to_string(c.newSize));
    EXPECT_EQ(engineRecords(path),
              (std::map<std::string, std::string>{{storage::keyUploadState(path), "ACTIVE"},
                                                  {storage::keyPercent(path), "100"}}));
    EXPECT_EQ(openUploads(), "");
  }
}

TEST_F(EngineGateway, UploadTheGatewayNoLongerKnowsStartsAnewInTheSameAttempt) {
  std::string path = makeFile("gone.bin", kCutFileSize, 7);
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  const std::string key = "gone/object.bin";
  std::string oldId = leaveRecordsAfterCut(path, key);
  ASSERT_FALSE(oldId.empty());
  // Another client ends the upload behind the engine's back.
  int rc = 0;
  std::string out = run(
      "python3 " + kSource + "/test/engine/s3tool.py abort " + bucket_ + " " + key + " " + oldId,
      &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_EQ(openUploads(), "");

  testutil::LogCapture logs;
  ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);

  EXPECT_TRUE(logs.Has(Level::kWarning, "Recorded upload: " + oldId + " of: " + path +
                                            " no longer exists, start a new upload"));
  auto ids = uploadIdsUsed(logs, path);
  ASSERT_EQ(ids.size(), 2u);  // the recorded one, then the new one
  EXPECT_EQ(ids[0], oldId);
  EXPECT_NE(ids[1], oldId);
  Requests req(logs);
  EXPECT_EQ(req.creates, 1);
  EXPECT_FALSE(req.PartsSentWith(oldId).empty());  // refused with NoSuchUpload
  EXPECT_EQ(req.PartsSentWith(ids[1]), (std::set<int>{1, 2, 3, 4, 5}));

  auto back = readBack(key);
  EXPECT_EQ(back["sha256"], digest->first);
  EXPECT_EQ(back["size"], std::to_string(kCutFileSize));
  EXPECT_EQ(engineRecords(path),
            (std::map<std::string, std::string>{{storage::keyUploadState(path), "ACTIVE"},
                                                {storage::keyPercent(path), "100"}}));
  EXPECT_EQ(openUploads(), "");
}

TEST_F(EngineGateway, UnparsablePartsRecordSendsEveryPartAgainWithTheRecordedUpload) {
  std::string path = makeFile("junk.bin", kCutFileSize, 8);
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  const std::string key = "junk/object.bin";
  std::string oldId = leaveRecordsAfterCut(path, key);
  ASSERT_FALSE(oldId.empty());
  int64_t recordedSize = std::stoll(storeRecords(path)[storage::keyUploadedSize(path)]);
  putRawRecord(storage::keyParts(path), "not json at all");

  // The parts record counts as no parts, and the uploaded size is counted
  // from the parts: every part goes again with the recorded upload, the sizes
  // add up and the upload completes in this attempt.
  testutil::LogCapture logs;
  ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  EXPECT_TRUE(logs.Has(Level::kInfo, "Get uploaded parts: [] by: " + storage::keyParts(path)));
  EXPECT_TRUE(logs.Has(Level::kWarning,
                       base::Sprintf("Uploaded size: %d does not match the recorded parts: [], "
                                     "counting: 0",
                                     recordedSize)));
  {
    Requests req(logs);
    EXPECT_EQ(req.creates, 0);
    EXPECT_EQ(req.PartsSentWith(oldId), (std::set<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(req.aborts.empty());
  }
  for (const auto& m : logs.Messages(Level::kInfo)) {
    if (!m.starts_with("Upload progress: ")) continue;
    EXPECT_LE(std::stod(m.substr(17)), 100) << m;
  }
  auto back = readBack(key);
  EXPECT_EQ(back["sha256"], digest->first);
  EXPECT_EQ(back["size"], std::to_string(kCutFileSize));
  EXPECT_EQ(engineRecords(path),
            (std::map<std::string, std::string>{{storage::keyUploadState(path), "ACTIVE"},
                                                {storage::keyPercent(path), "100"}}));
  EXPECT_EQ(openUploads(), "");
}

// Polls until f() holds or the time is up.
template <class F>
bool eventually(F f, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(EngineGateway, FailedPartLeavesNothingOrphanedAndLosesNoPart) {
  const int64_t MiB = 1 << 20;
  std::string path = makeFile("inflight.bin", 80 * MiB, 21);  // five parts
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  const std::string key = "inflight/object.bin";
  // Slowed so that a part takes seconds; then one connection is cut (and no
  // new one is let through, so its retries fail too) while the other parts
  // are still on their way.
  CutProxy proxy(-1, 2 * MiB);
  testutil::LogCapture logs;
  ASSERT_TRUE(
      manager_->FPutObject(client(proxy.endpoint()), path, {bucket_, key}, digest->first, {}));
  ASSERT_TRUE(eventually([&] { return proxy.Conns() >= 4 && proxy.Count() >= 6 * MiB; },
                         std::chrono::seconds(60)));
  proxy.CutOne();
  manager_->WaitIdle();
  ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);

  // Every part the gateway holds is recorded, with the upload's id.
  auto records = storeRecords(path);
  std::string uploadId = records[storage::keyUploadId(path)];
  ASSERT_FALSE(uploadId.empty()) << "the upload id was not recorded";
  auto parts = storage::ParseParts(records[storage::keyParts(path)]);
  ASSERT_TRUE(parts);
  std::set<int> recorded;
  for (const auto& p : *parts) recorded.insert(p.PartNumber);
  std::set<int> held;
  std::istringstream lines(run("python3 " + kSource + "/test/engine/s3tool.py parts " + bucket_ +
                               " " + key + " " + uploadId));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("part ")) held.insert(std::stoi(line.substr(5)));
  }
  EXPECT_EQ(held, recorded);
  EXPECT_GE(recorded.size(), 3u) << "the parts in flight beside the cut one";
  EXPECT_LT(recorded.size(), 5u);

  logs.Clear();
  ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  Requests req(logs);
  EXPECT_EQ(req.creates, 0);
  std::set<int> missing;
  for (int p = 1; p <= 5; ++p) {
    if (!recorded.contains(p)) missing.insert(p);
  }
  EXPECT_EQ(req.PartsSentWith(uploadId), missing);
  EXPECT_EQ(readBack(key)["sha256"], digest->first);
  EXPECT_EQ(openUploads(), "");
}

TEST_F(EngineGateway, FileChangedDuringASlowedUploadEndsFailed) {
  const int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {{"whole", 10 * MiB}, {"multipart", 40 * MiB}};
  unsigned seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = makeFile(std::string(c.name) + "-changing.bin", c.size, seed++);
    auto digest = util::CalSha256AndSize(path);
    ASSERT_TRUE(digest);
    const std::string key = std::string("changing/") + c.name + ".bin";
    CutProxy proxy(-1, 2 * MiB);  // only slows down
    testutil::LogCapture logs;
    ASSERT_TRUE(
        manager_->FPutObject(client(proxy.endpoint()), path, {bucket_, key}, digest->first, {}));
    ASSERT_TRUE(eventually([&] { return proxy.Count() >= 2 * MiB; }, std::chrono::seconds(60)));
    {
      // Rewritten in place in the middle of the upload.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f << "rewritten while it uploads";
    }
    manager_->WaitIdle();
    EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
    EXPECT_TRUE(
        logs.Has(Level::kError, "Upload file failed: File " + path + " changed during the upload"));
    EXPECT_FALSE(logs.Contains("Upload file success"));
    auto records = storeRecords(path);
    EXPECT_EQ(records[storage::keyUploadState(path)], "FAILED");
    for (const auto& k :
         {storage::keyUploadId(path), storage::keyParts(path), storage::keyUploadRequest(path)}) {
      EXPECT_FALSE(records.count(k)) << k;
    }
    if (c.size > manager::kMultipartThreshold) {
      // Never completed: aborted at the gateway.
      EXPECT_EQ(readBack(key)["error"], "NoSuchKey");
      EXPECT_EQ(openUploads(), "");
    }
  }
}

TEST_F(EngineGateway, UnusableStoreLeavesNoMultipartUploadOpen) {
  std::string path = makeFile("nostore.bin", kCutFileSize, 40);
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  const std::string key = "nostore/object.bin";
  // Another holder of the store's lock: the engine runs without a store.
  db_->OpenAt(dir_ + "/released/db");
  auto holder = storage::DB::Open(dbPath_);
  ASSERT_TRUE(holder);
  db_->OpenAt(dbPath_);
  ASSERT_FALSE(db_->opened());

  // Parts never get through after the cut; the abort, a small request, does.
  CutProxy proxy(72 << 20, 0, 64 << 10);
  testutil::LogCapture logs;
  ASSERT_TRUE(
      manager_->FPutObject(client(proxy.endpoint()), path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  // The outcome reaches a poll, and nothing stays open that no attempt could find.
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::FAILED);
  EXPECT_EQ(Requests(logs).creates, 1);
  EXPECT_EQ(openUploads(), "");
  holder->reset();
  db_->OpenAt(dbPath_);
}

// A sparse file of `size` bytes whose first and last MiB are random.
std::string makeSparseFile(const std::string& path, int64_t size, unsigned seed) {
  { std::ofstream touch(path, std::ios::binary); }
  fs::resize_file(path, size);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (int64_t at : {int64_t{0}, size - int64_t{1 << 20}}) {
    for (auto& w : block) w = rng();
    out.seekp(at);
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  return path;
}

TEST_F(EngineGateway, FileAboveFiveTiBIsRefusedBeforeItIsRead) {
  const int64_t size = 5497558138881;  // one byte above 5 TiB
  std::string path = dir_ + "/huge.bin";
  { std::ofstream touch(path, std::ios::binary); }
  fs::resize_file(path, size);  // sparse
  CutProxy proxy;               // only forwards, and counts
  testutil::LogCapture logs;

  // Hashing it would take most of an hour: the test ends in seconds only
  // when the size is checked first.
  auto st = manager_->FPutObject(client(proxy.endpoint()), path, {bucket_, "huge/object.bin"},
                                 std::string(64, '0'), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "Your proposed upload size \u20185497558138881\u2019 exceeds the maximum allowed "
            "object size \u20185497558138880\u2019 for single PUT operation.");
  EXPECT_EQ(manager_->GetUploadState(path), UploadStateEnum::UPLOAD_STATE_UNSPECIFIED);
  EXPECT_EQ(proxy.Count(), 0);
  EXPECT_EQ(Requests(logs).total, 0);
  EXPECT_TRUE(storeRecords(path).empty());
}

// Above the 5 GiB that one PUT may carry: 322 parts of 16 MiB. Run against
// a gateway of its own (engine_big_object_test), stopped right after, since
// its memory store holds the object about twice over; the object is deleted
// afterwards all the same.
class EngineBigObject : public EngineGateway {};

TEST_F(EngineBigObject, FileAboveFiveGiBUploadsInFull) {
  const int64_t size = (int64_t{5} << 30) + (16 << 20) + 1;
  std::string path = makeSparseFile(dir_ + "/big.bin", size, 19);
  auto digest = util::CalSha256AndSize(path);
  ASSERT_TRUE(digest);
  ASSERT_EQ(digest->second, size);
  const std::string key = "big/object.bin";
  struct Delete {
    std::string cmd;
    ~Delete() { run(cmd + " 2>&1"); }
  } cleanup{"python3 " + kSource + "/test/engine/s3tool.py delete " + bucket_ + " " + key};

  ASSERT_TRUE(manager_->FPutObject(client(), path, {bucket_, key}, digest->first, {}));
  manager_->WaitIdle();
  ASSERT_EQ(manager_->GetUploadState(path), UploadStateEnum::ACTIVE);
  auto back = readBack(key);
  EXPECT_EQ(back["size"], std::to_string(size));
  EXPECT_EQ(back["sha256"], digest->first);
  EXPECT_EQ(openUploads(), "");
  auto listed = manager_->ListUploads();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].partSize, 16 << 20);
  EXPECT_EQ(listed[0].partsTotal, 322);
}

// test/engine/bodyless_s3.py: the multipart operations over HTTPS (with the
// gateway's certificate, so the same trust serves), part bodies read and
// thrown away, every request recorded as one JSON line.
class BodylessS3 {
 public:
  explicit BodylessS3(const std::string& dir) : record_(dir + "/bodyless.jsonl") {
    std::string tls = env("S3GW_DIR") + "/tls/";
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script = kSource + "/test/engine/bodyless_s3.py";
      std::string cert = tls + "server.pem", key = tls + "server.key";
      char* argv[] = {const_cast<char*>("python3"),
                      script.data(),
                      cert.data(),
                      key.data(),
                      record_.data(),
                      nullptr};
      ::execvp("python3", argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    FILE* from = ::fdopen(out[0], "r");
    char line[64] = {0};
    EXPECT_TRUE(std::fgets(line, sizeof line, from));
    std::fclose(from);
    port_ = std::string(line).substr(5);
    while (!port_.empty() && (port_.back() == '\n')) port_.pop_back();
  }
  ~BodylessS3() {
    ::close(to_);  // end of input ends it
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::string endpoint() const { return "127.0.0.1:" + port_; }
  // The recorded requests, in order.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string record_;
  pid_t pid_;
  int to_;
  std::string port_;
};

// Peak resident memory of this process since the last ResetPeak, in bytes.
int64_t peakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
int64_t currentRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What a multipart upload sent to the bodyless store: checks the framing
// (every body read in full, each part once, the completion listing them in
// order) and returns the part lengths by number.
std::map<int, int64_t> checkedParts(const std::vector<nlohmann::json>& reqs) {
  std::map<int, int64_t> parts;
  std::vector<int> completed;
  int creates = 0;
  for (const auto& r : reqs) {
    if (r["op"] == "create") ++creates;
    if (r["op"] == "abort") ADD_FAILURE() << "aborted";
    if (r["op"] == "part") {
      EXPECT_EQ(r["received"], r["contentLength"]) << r.dump();
      EXPECT_TRUE(parts.emplace(r["partNumber"].get<int>(), r["received"].get<int64_t>()).second)
          << "part sent twice: " << r.dump();
    }
    if (r["op"] == "complete") completed = r["parts"].get<std::vector<int>>();
  }
  EXPECT_EQ(creates, 1);
  std::vector<int> numbers;
  for (const auto& [n, _] : parts) numbers.push_back(n);
  EXPECT_EQ(completed, numbers);
  if (!numbers.empty()) {
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), static_cast<int>(numbers.size()));
  }
  return parts;
}

class EngineLarge : public EngineGateway {};

// Above 10,000 parts of 16 MiB: the smallest multiple of 1 MiB that fits.
TEST_F(EngineLarge, FileAbove156GiBGoesInAtMost10000EqualParts) {
  const int64_t size = 167772160000 + (1 << 20) + 3;  // 156.25 GiB + 1 MiB + 3
  std::string path = makeSparseFile(dir_ + "/large.bin", size, 23);
  BodylessS3 store(dir_);
  auto st = manager_->FMultipartPutObject(base::Context::Background(), client(store.endpoint()),
                                          bucket_, "large.bin", path, size, "sha-of-large", {});
  ASSERT_TRUE(st) << st.error().text();
  auto parts = checkedParts(store.Requests());
  const int64_t partSize = 17 << 20;
  ASSERT_EQ(parts.size(), 9412u);
  int64_t total = 0;
  for (const auto& [n, length] : parts) {
    if (n < 9412) {
      EXPECT_EQ(length, partSize) << n;
    }
    total += length;
  }
  EXPECT_EQ(parts[9412], size - 9411 * partSize);
  EXPECT_EQ(total, size);
  EXPECT_TRUE(storeRecords(path).count(storage::keyPercent(path)));
  EXPECT_FALSE(storeRecords(path).count(storage::keyUploadId(path)));
}

// The part size does not bound memory: parts are read from the file while
// they are sent. With four 512 MiB parts in flight, the process grows by far
// less than one of them.
TEST_F(EngineLarge, MemoryStaysFarBelowOnePartWhateverThePartSize) {
  const int64_t partSize = int64_t{512} << 20;
  const int64_t size = 4 * partSize + 5;
  std::string path = makeSparseFile(dir_ + "/wide.bin", size, 29);
  BodylessS3 store(dir_);
  manager::MultipartPutOptions opts;
  opts.partSize = partSize;
  resetPeak();
  int64_t before = currentRss();
  auto st = manager_->FMultipartPutObject(base::Context::Background(), client(store.endpoint()),
                                          bucket_, "wide.bin", path, size, "sha-of-wide", opts);
  int64_t grown = peakRss() - before;
  ASSERT_TRUE(st) << st.error().text();
  auto parts = checkedParts(store.Requests());
  EXPECT_EQ(parts, (std::map<int, int64_t>{
                       {1, partSize}, {2, partSize}, {3, partSize}, {4, partSize}, {5, 5}}));
  EXPECT_LT(grown, partSize / 8) << "peak grew by " << grown << " bytes";
}

}  // namespace
}  // namespace wukd

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new wukd::Gateway);
  return RUN_ALL_TESTS();
}
