// Test double of s3::Client: an in-memory object store with multipart
// uploads, scripted failures and a record of every request. Part bodies are
// read from the caller's file descriptor with positional reads, as the real
// client does. Like the real client, it honours the cancellation scope of a
// call: a request held at the gate fails with "context canceled" once its
// scope is cancelled. Thread-safe.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/format.h"
#include "lib/s3/client.h"
#include "lib/s3/encoding.h"

namespace wukd::testing {

class FakeS3Client : public s3::Client {
 public:
  struct Upload {
    std::string bucket, key;
    std::map<int, std::string> parts;  // part number -> bytes
    bool aborted = false;
  };
  struct Call {
    std::string op;  // "create", "part", "complete", "abort", "put"
    std::string upload_id;
    int part_number = 0;
    int64_t offset = 0, length = 0;
    std::vector<int> completed;  // part numbers listed by "complete"
    s3::PutObjectOptions options;
    bool cancellable = false;  // the call was given a cancellation scope
  };

  // Scripted answers; return an error to fail the request.
  std::function<std::optional<base::Error>(int part)> part_fault;
  std::function<std::optional<base::Error>()> complete_fault;
  std::function<std::optional<base::Error>()> create_fault;
  std::function<std::optional<base::Error>()> put_fault;
  std::function<std::optional<base::Error>()> abort_fault;
  // Rewinds the whole-file body once after this many bytes (a retry).
  int64_t put_rewind_after = -1;
  // Part bodies: this many bytes are reported to the progress observer
  // before a part waits at the gate (the rest after it), and each part's
  // body is rewound once after part_rewind_after bytes.
  int64_t part_bytes_before_gate = 0;
  int64_t part_rewind_after = -1;
  // Runs when an upload turns the trace on, before anything is sent.
  std::function<void()> on_trace_on;

  void TraceOn(s3::TraceSink sink) override {
    if (on_trace_on) on_trace_on();
    std::lock_guard lock(mu_);
    trace_ = std::move(sink);
  }

  base::Result<s3::UploadInfo> FPutObject(const std::string& bucket, const std::string& key,
                                          const std::string& path,
                                          const s3::PutObjectOptions& options) override {
    record({"put", "", 0, 0, 0, {}, options, options.ctx != nullptr});
    if (!waitGate(0, options.ctx)) return std::unexpected(base::Error::Canceled());
    emitTrace("PUT /" + bucket + "/" + key);
    if (put_fault) {
      if (auto e = put_fault()) return std::unexpected(*e);
    }
    std::string data;
    if (!readFile(path, data)) return base::Fail("fake: cannot read " + path);
    if (auto st = check(options.check, 0, data); !st) return std::unexpected(st.error());
    if (options.progress) {
      bool rewound = put_rewind_after < 0;
      for (size_t off = 0; off < data.size();) {
        size_t n = std::min<size_t>(65536, data.size() - off);
        options.progress->Read(static_cast<int64_t>(n));
        off += n;
        if (!rewound && static_cast<int64_t>(off) >= put_rewind_after) {
          rewound = true;
          options.progress->Rewind();
          off = 0;
        }
      }
      options.progress->Read(0);
    }
    std::lock_guard lock(mu_);
    objects_[bucket + "/" + key] = data;
    objectEtags_[bucket + "/" + key] = etagOf(data);
    return s3::UploadInfo{bucket, key, "etag", static_cast<int64_t>(data.size())};
  }

  base::Result<std::string> NewMultipartUpload(const std::string& bucket, const std::string& key,
                                               const s3::PutObjectOptions& options) override {
    if (create_fault) {
      if (auto e = create_fault()) {
        record({"create", "", 0, 0, 0, {}, options});
        return std::unexpected(*e);
      }
    }
    std::lock_guard lock(mu_);
    std::string id = "upload-" + std::to_string(++next_id_);
    uploads_[id] = Upload{bucket, key, {}, false};
    calls_.push_back({"create", id, 0, 0, 0, {}, options});
    return id;
  }

  base::Result<s3::ObjectPart> PutObjectPart(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id, int part_number, int fd,
                                             int64_t offset, int64_t length,
                                             const s3::PutObjectPartOptions& options) override {
    record({"part", upload_id, part_number, offset, length, {}, {}, options.ctx != nullptr});
    int64_t reported = 0;
    bool rewound = part_rewind_after < 0;
    // The body as the real client reads it: chunks, perhaps a rewind.
    auto report = [&](int64_t upto) {
      if (!options.progress) return;
      while (reported < upto) {
        int64_t n = std::min<int64_t>(65536, upto - reported);
        options.progress->Read(n);
        reported += n;
        if (!rewound && reported >= part_rewind_after) {
          rewound = true;
          options.progress->Rewind();
          reported = 0;
        }
      }
    };
    report(std::min(part_bytes_before_gate, length));
    if (!waitGate(part_number, options.ctx)) return std::unexpected(base::Error::Canceled());
    if (part_fault) {
      if (auto e = part_fault(part_number)) return std::unexpected(*e);
    }
    std::string data(static_cast<size_t>(length), '\0');
    ssize_t n = ::pread(fd, data.data(), data.size(), offset);
    if (n != length) return base::Fail("fake: short read");
    if (auto st = check(options.check, offset, data); !st) return std::unexpected(st.error());
    report(length);
    if (options.progress) options.progress->Read(0);
    std::lock_guard lock(mu_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.aborted || it->second.bucket != bucket ||
        it->second.key != key) {
      return std::unexpected(noSuchUpload());
    }
    it->second.parts[part_number] = data;
    s3::ObjectPart p;
    p.part_number = part_number;
    p.etag = etagOf(data);
    p.size = length;
    return p;
  }

  base::Result<s3::UploadInfo> CompleteMultipartUpload(
      const std::string& bucket, const std::string& key, const std::string& upload_id,
      const std::vector<s3::CompletePart>& parts, const s3::PutObjectOptions& options) override {
    Call c{"complete", upload_id, 0, 0, 0, {}, options};
    for (const auto& p : parts) c.completed.push_back(p.part_number);
    record(c);
    if (complete_fault) {
      if (auto e = complete_fault()) return std::unexpected(*e);
    }
    std::lock_guard lock(mu_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.aborted) return std::unexpected(noSuchUpload());
    std::string object;
    std::vector<std::string> partEtags;
    int last = 0;
    for (const auto& p : parts) {
      auto stored = it->second.parts.find(p.part_number);
      if (p.part_number <= last || stored == it->second.parts.end() ||
          etagOf(stored->second) != p.etag) {
        return std::unexpected(base::Error("One or more of the specified parts could not be found.")
                                   .WithReason("InvalidPart"));
      }
      last = p.part_number;
      object += stored->second;
      partEtags.push_back(p.etag);
    }
    objects_[bucket + "/" + key] = object;
    objectEtags_[bucket + "/" + key] = s3::MultipartETag(partEtags);
    uploads_.erase(it);
    return s3::UploadInfo{bucket, key, "", static_cast<int64_t>(object.size())};
  }

  base::Result<s3::UploadInfo> StatObject(const std::string& bucket, const std::string& key,
                                          const base::Context::Ptr&) override {
    record({"stat", key, 0, 0, 0, {}, {}});
    std::lock_guard lock(mu_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return base::Fail("Not Found (HTTP 404)");
    return s3::UploadInfo{bucket, key, objectEtags_[bucket + "/" + key],
                          static_cast<int64_t>(it->second.size())};
  }

  base::Status AbortMultipartUpload(const std::string&, const std::string&,
                                    const std::string& upload_id) override {
    record({"abort", upload_id, 0, 0, 0, {}, {}});
    if (abort_fault) {
      if (auto e = abort_fault()) return std::unexpected(*e);
    }
    std::lock_guard lock(mu_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.aborted) return std::unexpected(noSuchUpload());
    it->second.aborted = true;
    return {};
  }

  // Holds every part and whole-file request until OpenGate() is called; with
  // `parts`, only the uploads of those part numbers.
  void CloseGate(std::set<int> parts = {}) {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
    gated_parts_ = std::move(parts);
  }
  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_closed_ = false;
    cv_.notify_all();
  }
  // Waits until `n` requests are held at the gate.
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& op) const {
    std::vector<Call> out;
    for (const auto& c : Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  std::set<int> PartNumbersSent() const {
    std::set<int> out;
    for (const auto& c : CallsOf("part")) out.insert(c.part_number);
    return out;
  }
  std::optional<std::string> Object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(bucket + "/" + key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Upload> UploadOf(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
  }
  // Ids of the multipart uploads neither completed nor aborted.
  std::vector<std::string> OpenUploads() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, u] : uploads_) {
      if (!u.aborted) out.push_back(id);
    }
    return out;
  }
  // Opens an upload as if an earlier daemon had started it.
  std::string Preinitiate(const std::string& bucket, const std::string& key) {
    std::lock_guard lock(mu_);
    std::string id = "upload-" + std::to_string(++next_id_);
    uploads_[id] = Upload{bucket, key, {}, false};
    return id;
  }

  static base::Error noSuchUpload() {
    return base::Error("The specified upload does not exist.").WithReason("NoSuchUpload");
  }
  // Shows the body's bytes to the request's check as the real client reads
  // them: in chunks.
  static base::Status check(s3::BodyCheck* check, int64_t offset, const std::string& data) {
    if (!check) return {};
    for (size_t off = 0; off < data.size(); off += 65536) {
      size_t n = std::min<size_t>(65536, data.size() - off);
      if (auto st = check->Chunk(offset + static_cast<int64_t>(off), data.data() + off, n); !st) {
        return st;
      }
    }
    return {};
  }

  // The MD5 in hex, as a store answers it.
  static std::string etagOf(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += "0123456789abcdef"[md[i] >> 4];
      out += "0123456789abcdef"[md[i] & 15];
    }
    return out;
  }

 private:
  void record(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  // False when the call's scope was cancelled while it was held.
  bool waitGate(int part, const base::Context::Ptr& ctx) {
    std::unique_lock lock(mu_);
    if (part != 0 && !gated_parts_.empty() && !gated_parts_.contains(part)) return true;
    if (ctx) {
      ctx->OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
    }
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gate_closed_ || (ctx && ctx->Done()); });
    --waiting_;
    cv_.notify_all();
    return !(gate_closed_ && ctx && ctx->Done());
  }
  void emitTrace(const std::string& request_line) {
    s3::TraceSink sink;
    {
      std::lock_guard lock(mu_);
      sink = trace_;
    }
    if (sink) {
      sink("---------START-HTTP---------\r\n" + request_line +
           " HTTP/1.1\r\nHost: s3\r\n\r\nHTTP/1.1 200 OK\r\n\r\n---------END-HTTP---------\n");
    }
  }
  static bool readFile(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  s3::TraceSink trace_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::string> objectEtags_;
  std::vector<Call> calls_;
  int next_id_ = 0;
  bool gate_closed_ = false;
  std::set<int> gated_parts_;  // empty: every request
  int waiting_ = 0;
};

}  // namespace wukd::testing
