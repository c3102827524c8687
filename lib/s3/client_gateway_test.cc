// The client against a real object store: the Ceph RADOS Gateway started by
// scripts/s3-gateway-start.sh (its env file is named by S3GW_ENV), checked
// with an independent client (boto3, testdata/s3check.py) and, for what
// travels on the wire, a TLS-terminating recording proxy that can also
// inject faults (testdata/fault_proxy.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/s3/client.h"
#include "lib/s3/encoding.h"

namespace s3 {
namespace {

std::map<std::string, std::string> LoadEnv() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("S3GW_ENV");
  if (!path) return env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; returns its standard output, or nullopt on failure.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Recorder : public ProgressObserver {
 public:
  void Read(int64_t length) override {
    total += length;
    since_rewind += length;
    calls.push_back(length);
  }
  void Rewind() override {
    ++rewinds;
    since_rewind = 0;
  }
  int64_t total = 0, since_rewind = 0;
  int rewinds = 0;
  std::vector<int64_t> calls;
};

class Trace {
 public:
  TraceSink Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      blocks_.emplace_back(text);
    };
  }
  std::vector<std::string> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  std::string All() {
    std::string all;
    for (const auto& b : Blocks()) all += b;
    return all;
  }
  // Request lines ("PUT /b/k?x HTTP/1.1") in order.
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& b : Blocks()) {
      size_t start = b.find('\n') + 1;
      lines.push_back(b.substr(start, b.find("\r\n", start) - start));
    }
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> blocks_;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = LoadEnv();
    if (env_.empty()) GTEST_SKIP() << "no gateway env (S3GW_ENV)";
    // The client trusts the run's CA through the standard variable.
    setenv("SSL_CERT_FILE", env_["S3GW_CA_FILE"].c_str(), 1);
    char tmpl[] = "/tmp/s3test.XXXXXX";
    tmp_ = mkdtemp(tmpl);
    static std::atomic<int> seq{0};
    bucket_ = "t" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" +
              std::to_string(std::random_device{}() % 100000);
    ASSERT_TRUE(MakeBucket(bucket_));
  }
  void TearDown() override {
    if (proxy_pid_ > 0) {
      kill(proxy_pid_, SIGTERM);
      waitpid(proxy_pid_, nullptr, 0);
    }
    if (!tmp_.empty()) (void)Shell("rm -rf " + Quote(tmp_));
  }

  std::string Check(const std::string& args) {
    return Quote(std::string(S3_TESTDATA_DIR) + "/s3check.py") + " " +
           Quote(std::getenv("S3GW_ENV")) + " " + args;
  }
  bool MakeBucket(const std::string& b) { return Shell(Check("mb " + Quote(b))).has_value(); }
  nlohmann::json Head(const std::string& b, const std::string& k) {
    auto out = Shell(Check("head " + Quote(b) + " " + Quote(k)));
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }
  std::string Get(const std::string& b, const std::string& k) {
    std::string dest = tmp_ + "/download";
    if (!Shell(Check("get " + Quote(b) + " " + Quote(k) + " " + Quote(dest)))) return "<failed>";
    return ReadFile(dest);
  }

  // A file of `size` pseudo-random bytes.
  std::string MakeFile(const std::string& name, int64_t size) {
    std::string path = tmp_ + "/" + name;
    std::mt19937_64 rng(static_cast<uint64_t>(size));
    std::string data(static_cast<size_t>(size), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  std::unique_ptr<Client> NewClient(std::string endpoint = "", std::string secret = "",
                                    std::string region = "us-east-1", std::string token = "") {
    auto c = Client::New({.endpoint = endpoint.empty() ? env_["S3GW_ENDPOINT"] : endpoint,
                          .credentials = {env_["S3GW_ACCESS_KEY"],
                                          secret.empty() ? env_["S3GW_SECRET_KEY"] : secret, token},
                          .region = region});
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  // Starts the proxy; returns its endpoint ("127.0.0.1:PORT").
  std::string StartProxy(const std::string& flags) {
    record_ = tmp_ + "/record.jsonl";
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    proxy_pid_ = fork();
    if (proxy_pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::string cmd = "exec " + Quote(std::string(S3_TESTDATA_DIR) + "/fault_proxy.py") + " " +
                        Quote(std::getenv("S3GW_ENV")) + " " + Quote(record_) + " " + flags;
      execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port.push_back(c);
    close(out[0]);
    return "127.0.0.1:" + port;
  }
  std::vector<nlohmann::json> Recorded() {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::string HeaderOf(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      std::string k = h[0];
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
    }
    return "";
  }

  std::map<std::string, std::string> env_;
  std::string tmp_, bucket_, record_;
  pid_t proxy_pid_ = -1;
};

const std::map<std::string, std::string> kTags = {
    {"X-WUK-RECORD-ID", "rec/2024 01"},
    {"X-WUK-PROJECT-ID", "proj-1"},
    {"X-WUK-WAREHOUSE-ID", "wh_1"},
    {"X-WUK-FILENAME", "d\xc3\xa9j\xc3\xa0 vu/report (final).json"},
    {"x-wuk-organization-id", "org+1=2&3"},
    {"x-wuk-user-id", "1.234567e+06"},
};

TEST_F(GatewayTest, WholeFilePutStoresTagsAndContentType) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("report one.json", 300000);
  Recorder progress;
  auto info = client->FPutObject(bucket_, "dir/report one.json", path,
                                 {.user_tags = kTags, .content_type = "", .progress = &progress});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->size, 300000);
  EXPECT_FALSE(info->etag.empty());
  EXPECT_EQ(info->etag.find('"'), std::string::npos);

  nlohmann::json head = Head(bucket_, "dir/report one.json");
  EXPECT_EQ(head["content_type"], "application/json");
  EXPECT_EQ(head["size"], 300000);
  std::map<std::string, std::string> stored = head["tags"];
  EXPECT_EQ(stored, kTags);
  EXPECT_EQ(Get(bucket_, "dir/report one.json"), ReadFile(path));

  EXPECT_EQ(progress.total, 300000);
  EXPECT_EQ(progress.rewinds, 0);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), 0);
  ASSERT_EQ(trace.RequestLines().size(), 1u);
  EXPECT_EQ(trace.RequestLines()[0], "PUT /" + bucket_ + "/dir/report%20one.json HTTP/1.1");
  EXPECT_NE(trace.All().find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(trace.All().find("Content-MD5"), std::string::npos);
}

TEST_F(GatewayTest, TwoPartMultipartCarriesTagsOnTheWire) {
  const std::string endpoint = StartProxy("");
  auto client = NewClient(endpoint);
  ASSERT_TRUE(client);
  const int64_t size = 16777216 + 1;
  const std::string path = MakeFile("big.bin", size);
  auto id = client->NewMultipartUpload(bucket_, "big.bin", {.user_tags = kTags});
  ASSERT_TRUE(id.has_value()) << id.error().text();

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The two parts go concurrently through one client.
  base::Result<ObjectPart> parts[2] = {base::Fail("unset"), base::Fail("unset")};
  std::thread t1(
      [&] { parts[0] = client->PutObjectPart(bucket_, "big.bin", *id, 1, fd, 0, 16777216, {}); });
  std::thread t2(
      [&] { parts[1] = client->PutObjectPart(bucket_, "big.bin", *id, 2, fd, 16777216, 1, {}); });
  t1.join();
  t2.join();
  close(fd);
  std::vector<CompletePart> done;
  for (auto& p : parts) {
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_FALSE(p->etag.empty());
    EXPECT_EQ(p->etag.find('"'), std::string::npos);
    done.push_back({p->part_number, p->etag, p->checksum_crc32, p->checksum_crc32c,
                    p->checksum_sha1, p->checksum_sha256});
  }
  EXPECT_EQ(parts[0]->size, 16777216);
  EXPECT_EQ(parts[1]->size, 1);
  auto info = client->CompleteMultipartUpload(bucket_, "big.bin", *id, done,
                                              {.user_tags = kTags, .content_type = "text/plain"});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(Get(bucket_, "big.bin"), ReadFile(path));

  // What reached the store, as the proxy saw it.
  std::vector<nlohmann::json> reqs = Recorded();
  ASSERT_EQ(reqs.size(), 4u);
  const std::string tagging = EncodeTags(kTags);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/" + bucket_ + "/big.bin?uploads");
  EXPECT_EQ(HeaderOf(reqs[0], "X-Amz-Tagging"), tagging);
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/octet-stream");
  int part_bytes = 0;
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i]["method"], "PUT");
    EXPECT_EQ(HeaderOf(reqs[i], "Content-MD5"), "");
    EXPECT_EQ(HeaderOf(reqs[i], "X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(HeaderOf(reqs[i], "Content-Length"), std::to_string(reqs[i]["body_len"].get<int>()));
    part_bytes += reqs[i]["body_len"].get<int>();
  }
  EXPECT_EQ(part_bytes, size);
  EXPECT_EQ(reqs[3]["method"], "POST");
  EXPECT_EQ(reqs[3]["target"], "/" + bucket_ + "/big.bin?uploadId=" + *id);
  EXPECT_EQ(HeaderOf(reqs[3], "X-Amz-Tagging"), tagging);
  EXPECT_EQ(HeaderOf(reqs[3], "Content-Type"), "text/plain");
}

TEST_F(GatewayTest, ExactlySixteenMiBGoesAsOwnOnePartUpload) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("exact.txt", 16777216);
  Recorder progress;
  auto info = client->FPutObject(bucket_, "exact.txt", path,
                                 {.user_tags = kTags, .content_type = "", .progress = &progress});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->size, 16777216);
  EXPECT_EQ(progress.total, 16777216);
  std::vector<std::string> lines = trace.RequestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "POST /" + bucket_ + "/exact.txt?uploads HTTP/1.1");
  EXPECT_TRUE(lines[1].starts_with("PUT /" + bucket_ + "/exact.txt?partNumber=1&uploadId="));
  EXPECT_TRUE(lines[2].starts_with("POST /" + bucket_ + "/exact.txt?uploadId="));
  const std::vector<std::string> blocks = trace.Blocks();
  for (int i : {0, 2}) {
    EXPECT_NE(blocks[i].find("X-Amz-Tagging: " + EncodeTags(kTags) + "\r\n"), std::string::npos);
    EXPECT_NE(blocks[i].find("Content-Type: text/plain"), std::string::npos);
  }
  EXPECT_EQ(Get(bucket_, "exact.txt"), ReadFile(path));
  EXPECT_EQ(Shell(Check("uploads " + Quote(bucket_))).value_or(""), "[]\n");
}

TEST_F(GatewayTest, DeniedMultipartFallsBackToOnePut) {
  const std::string endpoint = StartProxy("--deny-initiate");
  auto client = NewClient(endpoint);
  ASSERT_TRUE(client);
  const std::string path = MakeFile("denied.bin", 16777216);
  Recorder progress;
  auto info = client->FPutObject(bucket_, "denied.bin", path,
                                 {.user_tags = kTags, .content_type = "", .progress = &progress});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  std::vector<nlohmann::json> reqs = Recorded();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["answer"], "403");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["target"], "/" + bucket_ + "/denied.bin");
  EXPECT_EQ(reqs[1]["body_len"], 16777216);
  EXPECT_EQ(HeaderOf(reqs[1], "X-Amz-Tagging"), EncodeTags(kTags));
  EXPECT_EQ(progress.total, 16777216);
  std::map<std::string, std::string> stored = Head(bucket_, "denied.bin")["tags"];
  EXPECT_EQ(stored, kTags);
}

TEST_F(GatewayTest, AbortedUploadRefusesPartsAndCompletion) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("a.bin", 1000);
  auto id = client->NewMultipartUpload(bucket_, "a.bin", {});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  int fd = open(path.c_str(), O_RDONLY);
  auto first = client->PutObjectPart(bucket_, "a.bin", *id, 1, fd, 0, 1000, {});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(client->AbortMultipartUpload(bucket_, "a.bin", *id).has_value());

  auto part = client->PutObjectPart(bucket_, "a.bin", *id, 2, fd, 0, 1000, {});
  close(fd);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().reason(), "NoSuchUpload");
  // The gateway sends an empty Message: the text names code and status.
  EXPECT_EQ(part.error().text(), "NoSuchUpload (HTTP 404)");
  // The refused part was not retried: initiate, part, abort, part.
  EXPECT_EQ(trace.RequestLines().size(), 4u);
  auto done = client->CompleteMultipartUpload(bucket_, "a.bin", *id, {{1, first->etag}}, {});
  ASSERT_FALSE(done.has_value());
  // Ceph 16 answers the completion of an aborted upload with 500
  // InternalError ("This multipart completion is already in progress"),
  // which counts as retryable; newer gateways and AWS answer NoSuchUpload.
  EXPECT_TRUE(done.error().reason() == "NoSuchUpload" || done.error().reason() == "InternalError")
      << done.error().reason();
  EXPECT_EQ(Shell(Check("uploads " + Quote(bucket_))).value_or(""), "[]\n");
}

TEST_F(GatewayTest, WrongSecretGetsSignatureErrorWithoutRetry) {
  const std::string endpoint = StartProxy("");
  const std::string wrong = "Wr0ngSecretKeyWr0ngSecretKeyWr0ngSecretK";
  auto client = NewClient(endpoint, wrong);
  ASSERT_TRUE(client);
  auto info = client->FPutObject(bucket_, "k", MakeFile("k", 10), {});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().reason(), "SignatureDoesNotMatch");
  EXPECT_EQ(info.error().text(), "SignatureDoesNotMatch (HTTP 403)");
  EXPECT_EQ(info.error().text().find(wrong), std::string::npos);
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(GatewayTest, EmptyRegionAsksBucketLocationOnce) {
  auto client = NewClient("", "", /*region=*/"");
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("r.txt", 10);
  ASSERT_TRUE(client->FPutObject(bucket_, "one", path, {}).has_value());
  ASSERT_TRUE(client->FPutObject(bucket_, "two", path, {}).has_value());
  std::vector<std::string> lines = trace.RequestLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET /" + bucket_ + "?location HTTP/1.1");
  EXPECT_TRUE(lines[1].starts_with("PUT /" + bucket_ + "/one"));
  EXPECT_TRUE(lines[2].starts_with("PUT /" + bucket_ + "/two"));
}

TEST_F(GatewayTest, UnderscoreBucketUsesPathStyle) {
  const std::string bucket = "under_score_" + bucket_;
  ASSERT_TRUE(MakeBucket(bucket));
  auto client = NewClient();
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("u.bin", 100);
  auto info = client->FPutObject(bucket, "u.bin", path, {});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  ASSERT_EQ(trace.RequestLines().size(), 1u);
  EXPECT_EQ(trace.RequestLines()[0], "PUT /" + bucket + "/u.bin HTTP/1.1");
  EXPECT_NE(trace.All().find("Host: " + env_["S3GW_ENDPOINT"] + "\r\n"), std::string::npos);
  EXPECT_EQ(Get(bucket, "u.bin"), ReadFile(path));
}

TEST_F(GatewayTest, TraceNeverShowsCredentials) {
  const std::string token = "FwoGZXIvYXdzSessionTokenValue0123456789+/=";
  Trace trace;
  {
    auto client = NewClient();
    client->TraceOn(trace.Sink());
    ASSERT_TRUE(client->FPutObject(bucket_, "ok", MakeFile("ok", 10), {}).has_value());
    auto missing = client->AbortMultipartUpload(bucket_, "ok", "no-such-upload");
    EXPECT_FALSE(missing.has_value());
  }
  {
    // The gateway cannot check this token; the exchange is traced all the same.
    auto client = NewClient("", "", "us-east-1", token);
    client->TraceOn(trace.Sink());
    (void)client->FPutObject(bucket_, "tok", MakeFile("tok", 10), {});
  }
  const std::vector<std::string> blocks = trace.Blocks();
  ASSERT_GE(blocks.size(), 3u);
  const std::string all = trace.All();
  EXPECT_EQ(all.find(env_["S3GW_SECRET_KEY"]), std::string::npos);
  EXPECT_EQ(all.find(env_["S3GW_ACCESS_KEY"]), std::string::npos);
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_FALSE(std::regex_search(all, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(all.find("X-Amz-Security-Token: **REDACTED**\r\n"), std::string::npos);
  for (const std::string& b : blocks) {
    EXPECT_TRUE(b.starts_with("---------START-HTTP---------\n"));
    EXPECT_TRUE(b.ends_with("---------END-HTTP---------\n"));
    EXPECT_NE(b.find("Credential=**REDACTED**/"), std::string::npos);
    EXPECT_NE(b.find("Signature=**REDACTED**"), std::string::npos);
  }
  // The refused abort shows its error body, ending directly before END.
  EXPECT_NE(blocks[1].find("</Error>---------END-HTTP---------\n"), std::string::npos) << blocks[1];
}

TEST_F(GatewayTest, RetriesResetAndSlowDownRewindingTheBody) {
  const std::string endpoint = StartProxy("--reset 1 --fail 1");
  auto client = NewClient(endpoint);
  ASSERT_TRUE(client);
  const int64_t size = 200000;
  const std::string path = MakeFile("retry.bin", size);
  Recorder progress;
  auto info = client->FPutObject(bucket_, "retry.bin", path,
                                 {.user_tags = {}, .content_type = "", .progress = &progress});
  ASSERT_TRUE(info.has_value()) << info.error().text();
  // Reset connection, then a 503 SlowDown after the whole body, then success.
  EXPECT_EQ(progress.rewinds, 2);
  EXPECT_EQ(progress.since_rewind, size);
  std::vector<nlohmann::json> reqs = Recorded();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["answer"], "503");
  EXPECT_EQ(reqs[0]["body_len"], size);
  EXPECT_EQ(reqs[1]["answer"], "forward");
  EXPECT_EQ(reqs[1]["body_len"], size);
  EXPECT_EQ(Get(bucket_, "retry.bin"), ReadFile(path));
}

TEST_F(GatewayTest, UnsignedWhenCredentialsAreEmpty) {
  Trace trace;
  auto c = Client::New({.endpoint = env_["S3GW_ENDPOINT"], .credentials = {}, .region = ""});
  ASSERT_TRUE(c.has_value());
  (*c)->TraceOn(trace.Sink());
  auto info = (*c)->FPutObject(bucket_, "anon", MakeFile("anon", 10), {});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().reason(), "AccessDenied");
  ASSERT_EQ(trace.RequestLines().size(), 1u);  // no location request for unsigned calls
  EXPECT_EQ(trace.All().find("Authorization:"), std::string::npos);
}

}  // namespace
}  // namespace s3
