// The client against a real object store: the Ceph RADOS Gateway started by
// scripts/s3-gateway-start.sh (its env file is named by S3GW_ENV), checked
// with an independent client (boto3, testdata/s3check.py) and, for what
// travels on the wire, a TLS-terminating recording proxy that can also
// inject faults (testdata/fault_proxy.py).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

#include "lib/base/ascii.h"
#include "lib/base/rate_limiter.h"
#include "lib/s3/client.h"
#include "lib/s3/encoding.h"
#include "lib/testutil/files.h"
#include "lib/testutil/shell.h"
#include "lib/testutil/temp_dir.h"

namespace s3 {
namespace {

using testutil::ReadFile;
using testutil::ShellQuote;

// Each line is split at its first '=', so a value may itself hold that sign: "A=b=c" gives A the
// value "b=c". Lines without '=' are skipped and a repeated name keeps its last value. An unset
// variable or an unreadable file gives an empty map, which SetUp turns into a skipped test.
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

// Runs a shell command; returns its standard output, or nullopt on failure.
std::optional<std::string> Shell(const std::string& cmd) {
  auto r = testutil::RunShell(cmd);
  // A command that succeeds without printing gives an empty string, not nullopt. MakeBucket relies
  // on that difference, since it looks only at has_value().
  return r.status == 0 ? std::optional(std::move(r.output)) : std::nullopt;
}

// Has no locking, so a test may read the numbers only once the client call has returned. `total`
// adds up over the tries of a call, while `since_rewind` covers the last try alone: 300000 bytes
// sent twice leave 600000 and 300000.
class Recorder : public ProgressObserver {
 public:
  void Read(int64_t length) override {
    total += length;
    since_rewind += length;
    // Zero lengths are kept too, because tests check that the last call is the zero-length one
    // that marks the end of the body.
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

// A progress observer that other threads may read while the client sends.
class SharedRecorder : public ProgressObserver {
 public:
  void Read(int64_t length) override {
    total += length;
    // The maximum is a separate load and store, so it is exact only while one thread at a time
    // calls Read. Other threads may read the atomics freely, and each client call in these tests
    // gets its own recorder.
    largest = std::max<int64_t>(largest, length);
  }
  void Rewind() override { ++rewinds; }
  std::atomic<int64_t> total{0}, largest{0};
  std::atomic<int> rewinds{0};
};

using Clock = std::chrono::steady_clock;
// Taken from the steady clock, so a change of the system time during a test cannot stretch or
// shrink the measured span.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Collects trace blocks in the order they arrive, under a mutex because a client's requests may
// run on several threads. The sink holds a bare pointer to this object, so the Trace must still
// exist whenever a client carrying its sink sends a request.
class Trace {
 public:
  TraceSink Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu_);
      blocks_.emplace_back(text);
    };
  }
  // Returns a copy made under the lock, so callers can walk the blocks while the sink goes on
  // appending.
  std::vector<std::string> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  // Goes through Blocks() and does not take the mutex itself: std::mutex is not recursive, so
  // locking here as well would deadlock.
  std::string All() {
    std::string all;
    for (const auto& b : Blocks()) all += b;
    return all;
  }
  // Request lines ("PUT /b/k?x HTTP/1.1") in order.
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& b : Blocks()) {
      // Skips the START line, which ends in a bare "\n", and takes the text up to the next "\r\n".
      // With the 28-character START line, `start` is 29; "PUT /b/k HTTP/1.1" then ends at 46,
      // which gives a length of 17. Without any newline, npos + 1 wraps to 0 and the search begins
      // at the start of the block.
      size_t start = b.find('\n') + 1;
      lines.push_back(b.substr(start, b.find("\r\n", start) - start));
    }
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> blocks_;
};

// Gives each test its own bucket and temporary directory, so tests do not see each other's
// objects. It builds clients for the gateway or for a proxy, runs the independent checker as a
// shell command, and looks after one helper process at a time.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = LoadEnv();
    // GTEST_SKIP returns from SetUp and the test body does not run. TearDown still does, and finds
    // proxy_pid_ at -1.
    if (env_.empty()) GTEST_SKIP() << "no gateway env (S3GW_ENV)";
    // The client trusts the run's CA through the standard variable.
    setenv("SSL_CERT_FILE", env_["S3GW_CA_FILE"].c_str(), 1);
    // The sequence number separates the tests of one process. The process id and the random number
    // keep runs against the same gateway apart, even when a process id comes round again. A name
    // looks like "t4242-0-81733".
    static std::atomic<int> seq{0};
    bucket_ = "t" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" +
              std::to_string(std::random_device{}() % 100000);
    ASSERT_TRUE(MakeBucket(bucket_));
  }
  void TearDown() override {
    // The guard matters: kill() with -1 would signal every process this user may signal. Waiting
    // after the signal reaps the child, so no zombie is left while later tests run.
    if (proxy_pid_ > 0) {
      kill(proxy_pid_, SIGTERM);
      waitpid(proxy_pid_, nullptr, 0);
    }
  }

  // Builds the command line for the checker script. `args` goes in unquoted, because it holds
  // several words, so callers must quote each name or path inside it themselves.
  std::string Check(const std::string& args) {
    return ShellQuote(std::string(S3_TESTDATA_DIR) + "/s3check.py") + " " +
           ShellQuote(std::getenv("S3GW_ENV")) + " " + args;
  }
  bool MakeBucket(const std::string& b) { return Shell(Check("mb " + ShellQuote(b))).has_value(); }
  // A failed command gives a null JSON value, which compares unequal to the strings and numbers
  // the tests expect.
  nlohmann::json Head(const std::string& b, const std::string& k) {
    auto out = Shell(Check("head " + ShellQuote(b) + " " + ShellQuote(k)));
    return out ? nlohmann::json::parse(*out) : nlohmann::json();
  }
  // Every download of a test goes to the same path and is read back before returning. The
  // "<failed>" marker keeps a failed fetch from passing as an empty object.
  std::string Get(const std::string& b, const std::string& k) {
    std::string dest = tmp_ + "/download";
    if (!Shell(Check("get " + ShellQuote(b) + " " + ShellQuote(k) + " " + ShellQuote(dest))))
      return "<failed>";
    return ReadFile(dest).value_or("");
  }

  // A file of `size` pseudo-random bytes.
  std::string MakeFile(const std::string& name, int64_t size) {
    std::string path = tmp_ + "/" + name;
    // The size is the seed, so a file of a given size has the same bytes in every run. It also
    // means that two files of equal size are identical, so a test that must tell two files apart
    // has to give them different sizes.
    std::mt19937_64 rng(static_cast<uint64_t>(size));
    std::string data(static_cast<size_t>(size), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // The stream is a temporary that is closed at the end of this statement, so the bytes have
    // been handed to the system before the path is returned and reopened.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Options for the gateway (or `endpoint`) with the run's credentials.
  ClientOptions Options(std::string endpoint = "") {
    // The region is filled in so that no bucket location request comes before the one under test,
    // which would change the request counts.
    return {.endpoint = endpoint.empty() ? env_["S3GW_ENDPOINT"] : endpoint,
            .credentials = {env_["S3GW_ACCESS_KEY"], env_["S3GW_SECRET_KEY"], ""},
            .region = "us-east-1"};
  }
  // Returns null after recording a failure, so callers must assert on the pointer before they use
  // it.
  std::unique_ptr<Client> NewClient(ClientOptions options) {
    auto c = Client::New(std::move(options));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  // An empty endpoint or secret stands for the gateway's own value. An empty region or token is
  // passed on as it is, because an empty region is itself a case under test.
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
    // Recorded() reads whatever path is set here, so it shows the requests of the proxy started
    // last.
    record_ = tmp_ + "/record.jsonl";
    unlink(record_.c_str());  // a new proxy, a new record
    return "127.0.0.1:" + StartHelper(ShellQuote(std::string(S3_TESTDATA_DIR) + "/fault_proxy.py") +
                                      " " + ShellQuote(std::getenv("S3GW_ENV")) + " " +
                                      ShellQuote(record_) + " " + flags);
  }
  // Runs `cmd` (stopped at the test's end) and returns the first line it prints.
  std::string StartHelper(const std::string& cmd) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    // Only the newest process id is kept. A test that starts a second helper must first stop the
    // earlier one, as the cancel test does, or TearDown would leave that one running.
    proxy_pid_ = fork();
    if (proxy_pid_ == 0) {
      // The pipe becomes the child's standard output, which is how the port chosen by the helper
      // reaches the test.
      dup2(out[1], 1);
      close(out[0]);
      // With "exec" the shell is replaced by the helper, so proxy_pid_ is the helper's own process
      // id and SIGTERM reaches it rather than a shell around it.
      std::string exec = "exec " + cmd;
      execl("/bin/sh", "sh", "-c", exec.c_str(), nullptr);
      // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers that the child inherited from the test process.
      _exit(127);
    }
    // The parent must drop its copy of the write end before reading. Otherwise a helper that dies
    // without printing would never cause an end of file, and the loop below would hang. As it is,
    // such a helper gives an empty line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    return line;
  }
  // Each line of the record is one JSON object for a request, returned in file order. A record
  // file that does not exist gives an empty vector.
  std::vector<nlohmann::json> Recorded() {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Compares names without regard to case and returns the first match. An absent header and an
  // empty one both give "", so a comparison with "" is how tests check that a header was not sent.
  static std::string HeaderOf(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      std::string k = h[0];
      if (base::EqualFold(k, name)) return h[1];
    }
    return "";
  }

  std::map<std::string, std::string> env_;
  // Must stay declared before tmp_: members are initialised in the order of their declaration, and
  // tmp_ takes its value from dir_.path().
  testutil::TempDir dir_{"s3test-"};
  const std::string tmp_ = dir_.path();
  std::string bucket_, record_;
  pid_t proxy_pid_ = -1;
};

// The values mix spaces, slashes, parentheses, UTF-8 and the separators '+', '=' and '&', which
// would split or alter a tag if they were sent without encoding. The keys differ in case, so a
// change of case on the way would show up in the comparison with the stored tags.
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
  // The content type is left empty on purpose: the "application/json" checked below has to come
  // from the ".json" extension.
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
  // A file below 16 MiB takes a single PUT. In its path the space is encoded as %20, while the
  // slash inside the key stays a slash.
  ASSERT_EQ(trace.RequestLines().size(), 1u);
  EXPECT_EQ(trace.RequestLines()[0], "PUT /" + bucket_ + "/dir/report%20one.json HTTP/1.1");
  EXPECT_NE(trace.All().find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(trace.All().find("Content-MD5"), std::string::npos);
}

TEST_F(GatewayTest, TwoPartMultipartCarriesTagsOnTheWire) {
  const std::string endpoint = StartProxy("");
  auto client = NewClient(endpoint);
  ASSERT_TRUE(client);
  // One byte over 16 MiB, so the file splits into a full part of 16777216 bytes and a last part of
  // 1 byte.
  const int64_t size = 16777216 + 1;
  const std::string path = MakeFile("big.bin", size);
  auto id = client->NewMultipartUpload(bucket_, "big.bin", {.user_tags = kTags});
  ASSERT_TRUE(id.has_value()) << id.error().text();

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The two parts go concurrently through one client.
  base::Result<ObjectPart> parts[2] = {base::Fail("unset"), base::Fail("unset")};
  // Both threads share one descriptor. This works because parts are read at explicit offsets, so
  // neither moves a file position the other depends on. Each thread writes its own array slot, and
  // the joins come before the slots are read, so no lock is needed.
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
  // One initiate, two parts and one completion. The first and last have a fixed place, because the
  // parts start after the initiate has returned and the completion is sent after both joins.
  ASSERT_EQ(reqs.size(), 4u);
  const std::string tagging = EncodeTags(kTags);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/" + bucket_ + "/big.bin?uploads");
  EXPECT_EQ(HeaderOf(reqs[0], "X-Amz-Tagging"), tagging);
  EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/octet-stream");
  int part_bytes = 0;
  // The two parts may reach the proxy in either order. The loop therefore compares each request
  // with its own body length and adds the lengths up to 16777217, without expecting a particular
  // part at index 1.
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

// Exactly 16777216 bytes is the size at which FPutObject stops using one PUT. A single call must
// show up as three requests, with the observer still seeing the file's bytes once.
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
  // Tags and content type are checked on the initiate and the completion, at indexes 0 and 2. The
  // part request between them carries the data.
  for (int i : {0, 2}) {
    EXPECT_NE(blocks[i].find("X-Amz-Tagging: " + EncodeTags(kTags) + "\r\n"), std::string::npos);
    EXPECT_NE(blocks[i].find("Content-Type: text/plain"), std::string::npos);
  }
  EXPECT_EQ(Get(bucket_, "exact.txt"), ReadFile(path));
  // An empty list shows that the completion left no open multipart upload behind. If the command
  // itself fails, value_or gives "", which does not match either.
  EXPECT_EQ(Shell(Check("uploads " + ShellQuote(bucket_))).value_or(""), "[]\n");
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
  // Two requests mean that the 403 was not tried again: the refused initiate is followed directly
  // by a plain PUT of the whole file.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["answer"], "403");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["target"], "/" + bucket_ + "/denied.bin");
  EXPECT_EQ(reqs[1]["body_len"], 16777216);
  EXPECT_EQ(HeaderOf(reqs[1], "X-Amz-Tagging"), EncodeTags(kTags));
  // The refused initiate carried none of the file, so the fallback leaves the count at one file
  // length, not two.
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

  // The descriptor stays open across the abort so that this part fails because of the store's
  // answer and not because its bytes cannot be read.
  auto part = client->PutObjectPart(bucket_, "a.bin", *id, 2, fd, 0, 1000, {});
  close(fd);
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().reason(), "NoSuchUpload");
  // The gateway sends an empty Message: the text names code and status.
  EXPECT_EQ(part.error().text(), "NoSuchUpload (HTTP 404)");
  // The refused part was not retried: initiate, part, abort, part.
  EXPECT_EQ(trace.RequestLines().size(), 4u);
  // Sent only after the request count has been checked, since a retryable answer to the completion
  // would add an unknown number of trace blocks.
  auto done = client->CompleteMultipartUpload(bucket_, "a.bin", *id, {{1, first->etag}}, {});
  ASSERT_FALSE(done.has_value());
  // Ceph 16 answers the completion of an aborted upload with 500
  // InternalError ("This multipart completion is already in progress"),
  // which counts as retryable; newer gateways and AWS answer NoSuchUpload.
  EXPECT_TRUE(done.error().reason() == "NoSuchUpload" || done.error().reason() == "InternalError")
      << done.error().reason();
  EXPECT_EQ(Shell(Check("uploads " + ShellQuote(bucket_))).value_or(""), "[]\n");
}

TEST_F(GatewayTest, StatOfACompletedMultipartUploadShowsItsSizeAndPartsETag) {
  auto client = NewClient();
  ASSERT_TRUE(client);
  const int64_t first_size = 5 << 20;  // the gateway's least size of a part before the last
  const std::string path = MakeFile("m.bin", first_size + 1000);
  auto id = client->NewMultipartUpload(bucket_, "m.bin", {});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  int fd = open(path.c_str(), O_RDONLY);
  auto p1 = client->PutObjectPart(bucket_, "m.bin", *id, 1, fd, 0, first_size, {});
  // The second part begins where the first ends, at 5242880, and holds the remaining 1000 bytes.
  // As the last part it may be smaller than the least size.
  auto p2 = client->PutObjectPart(bucket_, "m.bin", *id, 2, fd, first_size, 1000, {});
  close(fd);
  ASSERT_TRUE(p1.has_value() && p2.has_value());
  ASSERT_TRUE(
      client->CompleteMultipartUpload(bucket_, "m.bin", *id, {{1, p1->etag}, {2, p2->etag}}, {}));
  auto held = client->StatObject(bucket_, "m.bin", nullptr);
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_EQ(held->size, first_size + 1000);
  // The expected ETag is computed from the ETags of the two parts in part order, so a match ties
  // the stored object to these very parts.
  EXPECT_EQ(held->etag, MultipartETag({p1->etag, p2->etag}));

  auto missing = client->StatObject(bucket_, "never.bin", nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("404"), std::string::npos) << missing.error().text();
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
  // The error text travels up to callers and their logs, so it must not contain the secret that
  // was used for signing.
  EXPECT_EQ(info.error().text().find(wrong), std::string::npos);
  // A signature error is a final answer: one recorded request shows that it was not tried again.
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(GatewayTest, EmptyRegionAsksBucketLocationOnce) {
  // The region has to be passed as empty explicitly, because the helper's default would fill it in
  // and no location request would be made.
  auto client = NewClient("", "", /*region=*/"");
  ASSERT_TRUE(client);
  Trace trace;
  client->TraceOn(trace.Sink());
  const std::string path = MakeFile("r.txt", 10);
  ASSERT_TRUE(client->FPutObject(bucket_, "one", path, {}).has_value());
  ASSERT_TRUE(client->FPutObject(bucket_, "two", path, {}).has_value());
  std::vector<std::string> lines = trace.RequestLines();
  // Two uploads make three requests: one location request and two PUTs. The second upload reuses
  // the region remembered for the bucket.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET /" + bucket_ + "?location HTTP/1.1");
  EXPECT_TRUE(lines[1].starts_with("PUT /" + bucket_ + "/one"));
  EXPECT_TRUE(lines[2].starts_with("PUT /" + bucket_ + "/two"));
}

// An underscore is not valid in a host name, so the bucket has to stay in the path. The Host
// header is checked to be the plain endpoint, without the bucket in front.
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
    // The upload and the refused abort give the first two trace blocks, in that order. The check
    // on blocks[1] at the end of the test depends on it.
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
  // A SigV4 signature is an HMAC-SHA256 written as 64 lowercase hex digits. Searching for such a
  // run catches a signature in any header, not just where redaction is expected.
  EXPECT_FALSE(std::regex_search(all, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(all.find("X-Amz-Security-Token: **REDACTED**\r\n"), std::string::npos);
  for (const std::string& b : blocks) {
    EXPECT_TRUE(b.starts_with("---------START-HTTP---------\n"));
    EXPECT_TRUE(b.ends_with("---------END-HTTP---------\n"));
    // The slash after the marker shows that only the access key id is replaced and that the
    // credential scope behind it stays readable.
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
  // Counting from the last rewind gives exactly one body, however much of it the reset try had
  // read. For that reason the test does not compare `total`, which depends on when the connection
  // broke.
  EXPECT_EQ(progress.since_rewind, size);
  std::vector<nlohmann::json> reqs = Recorded();
  // Two rewinds mean three tries, yet two requests are recorded: the try whose connection was
  // reset leaves no entry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["answer"], "503");
  EXPECT_EQ(reqs[0]["body_len"], size);
  EXPECT_EQ(reqs[1]["answer"], "forward");
  EXPECT_EQ(reqs[1]["body_len"], size);
  EXPECT_EQ(Get(bucket_, "retry.bin"), ReadFile(path));
}

// Connections are pooled per process, but never across trust: a client that
// does not trust the gateway's CA gets no connection a trusting one opened.
TEST_F(GatewayTest, UntrustedGatewayIsRefusedEvenWithPooledConnections) {
  // The trusting client has to go first, so that it has already opened a connection to the same
  // endpoint when the doubting client connects.
  auto trusting = NewClient();
  ASSERT_TRUE(trusting);
  const std::string path = MakeFile("small.bin", 1000);
  auto first = trusting->FPutObject(bucket_, "a.bin", path, {});
  ASSERT_TRUE(first.has_value()) << first.error().text();

  setenv("SSL_CERT_FILE", "/dev/null", 1);  // the system's CAs only
  // Created after the variable has changed, so the two clients differ in trust although they share
  // the process, the endpoint and the credentials.
  auto doubting = NewClient();
  ASSERT_TRUE(doubting);
  auto refused = doubting->FPutObject(bucket_, "b.bin", path, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos)
      << refused.error().text();
  // The error text carries a try count when repeated tries failed. Its absence shows that a
  // certificate failure ends the call at the first try.
  EXPECT_EQ(refused.error().text().find("tries"), std::string::npos) << refused.error().text();

  // The trusting client keeps the trust it was made with.
  auto again = trusting->FPutObject(bucket_, "c.bin", path, {});
  EXPECT_TRUE(again.has_value()) << again.error().text();
}

TEST_F(GatewayTest, CertificateForAnotherHostIsRefusedWithoutRetry) {
  const std::string record = tmp_ + "/handshakes";
  const std::string port =
      StartHelper(ShellQuote(std::string(S3_TESTDATA_DIR) + "/tls_listener.py") + " " +
                  ShellQuote(std::getenv("S3GW_ENV")) + " 127.0.0.2 " + ShellQuote(record));
  ASSERT_FALSE(port.empty());
  auto client = NewClient("127.0.0.2:" + port);
  ASSERT_TRUE(client);
  const std::string path = MakeFile("small.bin", 1000);
  auto r = client->FPutObject(bucket_, "a.bin", path, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("127.0.0.2"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("tries"), std::string::npos) << r.error().text();
  // One connection, whose handshake the client broke off.
  std::string lines;
  // The listener is a separate process and may write its record shortly after the client has
  // failed, so the file is polled 50 times at 20 ms, about one second at most.
  for (int i = 0; i < 50 && (lines = ReadFile(record).value_or("")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
}

TEST_F(GatewayTest, UnsignedWhenCredentialsAreEmpty) {
  Trace trace;
  // The region is empty here as well, which for a signing client would bring a location request
  // first. The single request counted below shows that unsigned calls do without it.
  auto c = Client::New({.endpoint = env_["S3GW_ENDPOINT"], .credentials = {}, .region = ""});
  ASSERT_TRUE(c.has_value());
  (*c)->TraceOn(trace.Sink());
  auto info = (*c)->FPutObject(bucket_, "anon", MakeFile("anon", 10), {});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().reason(), "AccessDenied");
  ASSERT_EQ(trace.RequestLines().size(), 1u);  // no location request for unsigned calls
  EXPECT_EQ(trace.All().find("Authorization:"), std::string::npos);
}

// A part sent to a store that stops answering halfway is cut after the stall
// limit, tried again (new connections find the store silent and end at the
// connect limit) and fails saying it stalled; the store still holds the
// upload, so the part can be sent again later and the upload completed.
TEST_F(GatewayTest, StalledPartIsCutRetriedAndFailsSayingItStalled) {
  const std::string endpoint = StartProxy("--stall-after 1048576");
  ClientOptions options = Options(endpoint);
  options.connect_timeout = std::chrono::milliseconds(1000);
  options.stall_timeout = std::chrono::milliseconds(1000);
  auto client = NewClient(options);
  // Bypasses the proxy, so creating and later completing the upload does not depend on the store
  // that falls silent.
  auto direct = NewClient();
  ASSERT_TRUE(client && direct);
  const int64_t size = 8 << 20;
  const std::string path = MakeFile("stall.bin", size);
  auto id = direct->NewMultipartUpload(bucket_, "stall.bin", {});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  Recorder progress;
  const Clock::time_point start = Clock::now();
  auto part =
      client->PutObjectPart(bucket_, "stall.bin", *id, 1, fd, 0, size, {.progress = &progress});
  // With both limits at 1 s, one stall and four unanswered connects take about 5 s, and the
  // back-off adds at most 1.5 s. The bound of 20 s leaves room for slow machines.
  const double seconds = SecondsSince(start);
  ASSERT_FALSE(part.has_value());
  EXPECT_NE(part.error().text().find(": transfer stalled: no data moved for 1s (5 tries)"),
            std::string::npos)
      << part.error().text();
  EXPECT_TRUE(part.error().text().starts_with("Put \"https://" + endpoint + "/" + bucket_ +
                                              "/stall.bin?partNumber=1&uploadId="))
      << part.error().text();
  // A stall is the client's own limit and not a cancelled scope, so callers that look at
  // context_kind() must not take it for a cancel.
  EXPECT_EQ(part.error().context_kind(), base::ContextKind::kNone);
  // Five tries rewind four times: the first try begins at the start of the part anyway.
  EXPECT_EQ(progress.rewinds, 4);
  // Bounded: one stall, four connects that find no answer, the back-offs.
  EXPECT_LT(seconds, 20) << "the limits did not end the tries";
  std::vector<nlohmann::json> reqs = Recorded();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["answer"], "stall");
  for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i]["answer"], "silent");

  // The upload is still there: the part goes again and the upload completes.
  auto again = direct->PutObjectPart(bucket_, "stall.bin", *id, 1, fd, 0, size, {});
  close(fd);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto done = direct->CompleteMultipartUpload(bucket_, "stall.bin", *id, {{1, again->etag}}, {});
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(Get(bucket_, "stall.bin"), ReadFile(path));
}

// A listener whose accept queue is full: the kernel drops new SYNs, so a
// connect there gets no answer at all.
struct UnansweredListener {
  // -1 marks a socket that is not open, which lets the destructor close just what the constructor
  // managed to create.
  int listener = -1, queued = -1;
  std::string endpoint;
  // On a failure the constructor returns early and leaves `endpoint` empty, which the test asserts
  // on. The object still counts as constructed, so the destructor runs and closes the sockets
  // opened so far.
  UnansweredListener() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still 0, so the kernel picks a free one on bind. getsockname then
    // writes it back into `addr`, where both the connect below and the endpoint text take it from.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    // One connection fills the queue of a backlog of 0.
    queued = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(queued, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~UnansweredListener() {
    if (queued >= 0) close(queued);
    if (listener >= 0) close(listener);
  }
};

TEST_F(GatewayTest, ConnectingToAStoreThatNeverAnswersIsLimited) {
  UnansweredListener tcp;
  ASSERT_FALSE(tcp.endpoint.empty());
  // With a limit of 0 bytes the proxy accepts the TCP connection but does not answer the TLS
  // handshake. Both phases of connecting are thus covered by the one connect limit.
  const std::string tls = StartProxy("--stall-after 0");
  const struct {
    const char* name;
    std::string endpoint;
    const char* cause;
  } cases[] = {
      {"TCP handshake unanswered", tcp.endpoint, "connect timed out after 500ms"},
      {"TLS handshake unanswered", tls, "connect timed out after 500ms"},
  };
  const std::string path = MakeFile("c.bin", 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = Options(c.endpoint);
    options.connect_timeout = std::chrono::milliseconds(500);
    options.stall_timeout = std::chrono::milliseconds(60000);  // not what ends these
    auto client = NewClient(options);
    ASSERT_TRUE(client);
    const Clock::time_point start = Clock::now();
    auto info = client->FPutObject(bucket_, "c.bin", path, {});
    const double seconds = SecondsSince(start);
    ASSERT_FALSE(info.has_value());
    // The whole text is compared, so it also shows that a connect timeout names its own cause and
    // carries no try count, unlike a stall.
    EXPECT_EQ(info.error().text(),
              "Put \"https://" + c.endpoint + "/" + bucket_ + "/c.bin\": " + c.cause);
    // Five connects of 0.5 s and the back-offs, far below the stall limit.
    EXPECT_LT(seconds, 20) << "the connect limit did not end the tries";
  }
  // The record belongs to the proxy alone. The tries of the TCP case went to the other listener
  // and do not appear in it.
  std::vector<nlohmann::json> reqs = Recorded();
  ASSERT_EQ(reqs.size(), 5u);  // the TLS case: five tries, each silent
  for (const auto& r : reqs) EXPECT_EQ(r["answer"], "silent");
}

// Cancelling the scope ends the call at once with the scope's error, where
// nothing else would end it soon: a transfer to a store that stopped
// answering (the stall limit is a minute), a transfer held back by the rate
// limit (it would take half a minute), a retry's back-off.
TEST_F(GatewayTest, CancelEndsTransferInFlightAndBackOffAtOnce) {
  const int64_t size = 8 << 20;
  const std::string path = MakeFile("cancel.bin", size);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto direct = NewClient();
  ASSERT_TRUE(direct);
  auto id = direct->NewMultipartUpload(bucket_, "cancel.bin", {});
  ASSERT_TRUE(id.has_value()) << id.error().text();

  const struct {
    const char* name;
    std::string proxy_flags;  // empty: straight to the gateway
    int64_t rate;             // 0: no limit
  } cases[] = {
      {"store stopped answering mid-part", "--stall-after 1048576", 0},
      {"rate-limited transfer", "", 256 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without flags goes straight to the gateway, since there the rate limit alone has to
    // hold the transfer back.
    ClientOptions options = Options(c.proxy_flags.empty() ? "" : StartProxy(c.proxy_flags));
    options.stall_timeout = std::chrono::milliseconds(60000);
    if (c.rate > 0) options.rate_limiter = std::make_shared<base::RateLimiter>(c.rate);
    auto client = NewClient(options);
    ASSERT_TRUE(client);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The shared recorder is needed here because the cancelling thread polls it while the client
    // is still sending.
    SharedRecorder progress;
    // A plain variable is enough: the other thread writes it before it ends, and this thread reads
    // it only after the join.
    Clock::time_point cancelled_at;
    std::thread canceller([&, cancel = cancel] {
      // Waiting for 512 KiB makes sure that the body is under way when the cancel comes. The mark
      // lies below the 1 MiB at which the proxy falls silent, so it is reached in both cases.
      while (progress.total < (512 << 10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = Clock::now();
      cancel();
    });
    auto part = client->PutObjectPart(bucket_, "cancel.bin", *id, 1, fd, 0, size,
                                      {.progress = &progress, .ctx = ctx});
    canceller.join();
    // Measured from the cancel to the return of the call. Without a working cancel, the first case
    // would wait for the 60 s stall limit and the second for 8 MiB at 256 KiB/s, about 32 s. Both
    // lie far above the 5 s allowed.
    const double after_cancel = SecondsSince(cancelled_at);
    ASSERT_FALSE(part.has_value());
    EXPECT_EQ(part.error().context_kind(), base::ContextKind::kCanceled);
    EXPECT_TRUE(part.error().text().starts_with("Put \"https://"));
    EXPECT_TRUE(part.error().text().ends_with("\": context canceled")) << part.error().text();
    EXPECT_LT(progress.total, size);
    EXPECT_LT(after_cancel, 5) << "the cancel did not cut the transfer";
    // The proxy is stopped inside the loop because StartProxy below stores a new process id.
    // Setting -1 keeps the next round and TearDown from signalling an id that has been reaped and
    // may since belong to another process.
    if (proxy_pid_ > 0) {
      kill(proxy_pid_, SIGTERM);
      waitpid(proxy_pid_, nullptr, 0);
      proxy_pid_ = -1;
    }
  }
  close(fd);

  // Every try answered 503: the cancel, made while the first answer is
  // traced, ends the back-off before the second try.
  auto client = NewClient(StartProxy("--fail 100"));
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The sink runs once the first answer has arrived, which places the cancel between the first try
  // and the second without any timing in the test.
  client->TraceOn([cancel = cancel](std::string_view) { cancel(); });
  auto info = client->FPutObject(bucket_, "k", MakeFile("k", 10), {.ctx = ctx});
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().context_kind(), base::ContextKind::kCanceled);
  // One recorded request proves that the second try was never sent, although the proxy would have
  // answered many more with 503.
  EXPECT_EQ(Recorded().size(), 1u);
  // The clean-up takes no scope and still runs after the cancel.
  EXPECT_TRUE(direct->AbortMultipartUpload(bucket_, "cancel.bin", *id).has_value());
}

// Two clients sharing one limiter: the bytes arrive intact, no faster than
// the shared rate, in chunks of at most one grant, and a limited transfer
// never counts as stalled although it runs far longer than the stall limit.
TEST_F(GatewayTest, SharedRateLimitAppliesToEveryClient) {
  const int64_t rate = 512 << 10;
  auto limiter = std::make_shared<base::RateLimiter>(rate);
  // Both clients are made from this one options value. Copying it copies the shared pointer and
  // not the limiter, so they draw on the same budget.
  ClientOptions options = Options();
  options.rate_limiter = limiter;
  // The transfers take several seconds in total, far longer than 500 ms, so waiting for the
  // limiter would fail them if it were counted as a stall.
  options.stall_timeout = std::chrono::milliseconds(500);
  auto a = NewClient(options);
  auto b = NewClient(options);
  ASSERT_TRUE(a && b);
  const int64_t size = 1 << 20;
  const std::string path_a = MakeFile("a.bin", size);
  // One byte more gives MakeFile another seed, so the two files differ in content and bytes
  // swapped between the clients would be noticed.
  const std::string path_b = MakeFile("b.bin", size + 1);
  SharedRecorder progress_a, progress_b;
  base::Result<UploadInfo> info_a = base::Fail("unset"), info_b = base::Fail("unset");
  const Clock::time_point start = Clock::now();
  std::thread ta(
      [&] { info_a = a->FPutObject(bucket_, "a.bin", path_a, {.progress = &progress_a}); });
  std::thread tb(
      [&] { info_b = b->FPutObject(bucket_, "b.bin", path_b, {.progress = &progress_b}); });
  ta.join();
  tb.join();
  const double seconds = SecondsSince(start);
  ASSERT_TRUE(info_a.has_value()) << info_a.error().text();
  ASSERT_TRUE(info_b.has_value()) << info_b.error().text();
  EXPECT_EQ(Get(bucket_, "a.bin"), ReadFile(path_a));
  EXPECT_EQ(Get(bucket_, "b.bin"), ReadFile(path_b));
  // Without a rewind each byte passed the limiter once, so 2 * size + 1 is the exact amount behind
  // the time bound below.
  EXPECT_EQ(progress_a.rewinds + progress_b.rewinds, 0);
  EXPECT_LE(progress_a.largest, limiter->MaxGrant());
  EXPECT_LE(progress_b.largest, limiter->MaxGrant());
  // The limit held: slower machines only make this longer.
  const double least = static_cast<double>(2 * size + 1 - limiter->MaxGrant()) / rate;
  // Two files make 2097153 bytes, about 4 s at 524288 bytes per second. One grant is taken off
  // because it may pass without waiting, and the factor 0.95 allows for rounding and timer error.
  EXPECT_GE(seconds, least * 0.95);
}

TEST_F(GatewayTest, PartProgressSeesEveryChunkAndTheRewind) {
  auto client = NewClient(StartProxy("--fail 1"));
  // The upload is created past the proxy. Sent through it, the initiate would use up the single
  // 503 and the part would not be tried twice.
  auto direct = NewClient();
  ASSERT_TRUE(client && direct);
  const int64_t size = 300000;
  const std::string path = MakeFile("p.bin", size);
  auto id = direct->NewMultipartUpload(bucket_, "p.bin", {});
  ASSERT_TRUE(id.has_value()) << id.error().text();
  int fd = open(path.c_str(), O_RDONLY);
  Recorder progress;
  auto part = client->PutObjectPart(bucket_, "p.bin", *id, 1, fd, 0, size, {.progress = &progress});
  close(fd);
  ASSERT_TRUE(part.has_value()) << part.error().text();
  // 503 after the whole body, then the body again from its start.
  EXPECT_EQ(progress.rewinds, 1);
  // Both tries read the full body, because the 503 comes after its last byte: 2 * 300000 = 600000
  // bytes in total, of which 300000 follow the rewind.
  EXPECT_EQ(progress.total, 2 * size);
  EXPECT_EQ(progress.since_rewind, size);
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), 0);
  // The part is never completed, so the upload is removed here and does not stay open in the
  // store.
  EXPECT_TRUE(direct->AbortMultipartUpload(bucket_, "p.bin", *id).has_value());
}

}  // namespace
}  // namespace s3
