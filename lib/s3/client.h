// An S3 client on libcurl and OpenSSL: the operations the upload engine needs
// (whole-file upload, multipart initiate/part/complete/abort), SigV4 header
// signing with static credentials, HTTPS only, connections pooled per process,
// bounded retries of network errors, 5xx answers and throttling codes.
//
//   auto client = s3::Client::New({.endpoint = "127.0.0.1:7480",
//                                  .credentials = {id, secret, session},
//                                  .region = ""});
//   if (!client) return client.error();
//   auto info = (*client)->FPutObject("bucket", "key", "/tmp/a.bin", opts);
//
// Errors are base::Error values; an error answered by the object store
// carries its S3 code as the error's reason() (for example "NoSuchUpload",
// "AccessDenied") and reads "<Message>" or, when the store sent an empty
// message, names the code and the HTTP status. A call whose tries all ended
// in network failures, one of them a stall, reads
// `Put "<url>": transfer stalled: no data moved for 30s (5 tries)`. A call
// cut by its scope fails with the scope's error (context_kind() kept),
// wrapped with the request: `Put "<url>": context canceled`.
//
// Thread-safety: a Client may be used from several threads at once (the
// multipart upload's workers share one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/rate_limiter.h"
#include "lib/http/headers.h"

namespace s3 {

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};  // sent as X-Amz-Security-Token when set
};

struct ClientOptions {
  // Host or IP with an optional ":port"; no scheme, no path ("/" allowed at the end).
  std::string endpoint{};
  Credentials credentials{};
  // Empty: derived from a cloud host name, else asked with GetBucketLocation
  // once per bucket and remembered.
  std::string region{};
  // Limit for connecting to the store (TCP and TLS handshakes).
  std::chrono::milliseconds connect_timeout{10000};
  // A request that moves no byte either way for this long is cut and counts
  // as a failed try. With the defaults and the five tries a request gets, a
  // store that stops answering fails the call within about 152 s of its
  // last byte: every try ends 30 s after it last moved a byte (the first)
  // or within 30 s (later ones: a connect that gets no answer ends after
  // 10 s), plus at most 1.5 s of back-off between the tries.
  std::chrono::milliseconds stall_timeout{30000};
  // Every request body byte of this client passes it; share one limiter
  // between clients for a shared limit. Null: no limit.
  std::shared_ptr<base::RateLimiter> rate_limiter{};
};

// Told about every chunk read from a file for a request body.
class ProgressObserver {
 public:
  virtual ~ProgressObserver() = default;
  // One chunk of `length` bytes was read for the body (also 0 at the end).
  virtual void Read(int64_t length) = 0;
  // The body is about to be sent again from its start (a retry).
  virtual void Rewind() {}
};

// Sees the bytes of a file body as they are read for sending. An error cuts
// the request, which then fails (without another try) with its text.
class BodyCheck {
 public:
  virtual ~BodyCheck() = default;
  // `n` bytes read at `offset` of the file.
  virtual base::Status Chunk(int64_t offset, const char* data, size_t n) = 0;
};

struct PutObjectOptions {
  std::map<std::string, std::string> user_tags{};  // sent as X-Amz-Tagging
  std::string content_type{};                      // empty: from the file name's extension
  ProgressObserver* progress = nullptr;            // whole-file upload only
  BodyCheck* check = nullptr;                      // whole-file upload only
  // Cancelling this scope cuts the request in flight and ends a retry's
  // back-off at once; the call then fails with the scope's error. Null:
  // nothing cancels the call.
  base::Context::Ptr ctx{};
};

struct PutObjectPartOptions {
  // Server-side encryption headers, sent with the part as given.
  http::Headers sse_headers{};
  // Told about every chunk of the part read for the body (with the rate
  // limit, chunks of at most the limiter's grant), and about a rewind when
  // the part is sent again.
  ProgressObserver* progress = nullptr;
  // Sees the part's bytes as they are read.
  BodyCheck* check = nullptr;
  // As in PutObjectOptions.
  base::Context::Ptr ctx{};
};

// What the store answered for one uploaded part.
struct ObjectPart {
  int part_number = 0;
  std::string etag{};  // without its enclosing double quotes
  int64_t size = 0;
  std::string checksum_crc32{};
  std::string checksum_crc32c{};
  std::string checksum_sha1{};
  std::string checksum_sha256{};
};

// One entry of CompleteMultipartUpload; empty checksums are left out.
struct CompletePart {
  int part_number = 0;
  std::string etag{};
  std::string checksum_crc32{};
  std::string checksum_crc32c{};
  std::string checksum_sha1{};
  std::string checksum_sha256{};
};

struct UploadInfo {
  std::string bucket{};
  std::string key{};
  std::string etag{};
  int64_t size = 0;
};

// Receives the request trace: for every HTTP exchange that got a response, one
// text block (see TraceOn).
using TraceSink = std::function<void(std::string_view text)>;

class Client {
 public:
  // Checks the endpoint ("Endpoint url cannot have fully qualified paths.",
  // "Endpoint: %s does not follow ip address or domain name standards.").
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);
  virtual ~Client() = default;

  // Turns on the request trace: START line, request line and headers with
  // credentials redacted, response status line and headers (and body unless
  // 200/204/206), END line.
  virtual void TraceOn(TraceSink sink) = 0;

  // Uploads the file at `path` (reopened and measured here): one PUT below
  // 16 MiB, the client's own one-part multipart upload at exactly 16 MiB.
  virtual base::Result<UploadInfo> FPutObject(const std::string& bucket, const std::string& key,
                                              const std::string& path,
                                              const PutObjectOptions& options) = 0;

  // CreateMultipartUpload; returns the upload id.
  virtual base::Result<std::string> NewMultipartUpload(const std::string& bucket,
                                                       const std::string& key,
                                                       const PutObjectOptions& options) = 0;

  // UploadPart: `length` bytes of the open file `fd` from `offset`, read with
  // positional reads straight into the request body.
  virtual base::Result<ObjectPart> PutObjectPart(const std::string& bucket, const std::string& key,
                                                 const std::string& upload_id, int part_number,
                                                 int fd, int64_t offset, int64_t length,
                                                 const PutObjectPartOptions& options) = 0;

  // CompleteMultipartUpload with the parts in the order given (callers sort).
  virtual base::Result<UploadInfo> CompleteMultipartUpload(const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& upload_id,
                                                           const std::vector<CompletePart>& parts,
                                                           const PutObjectOptions& options) = 0;

  // HeadObject: the size and ETag (without its quotes) of the object the
  // store holds at `key`. A missing object fails like any answered error
  // (HTTP status 404; a HEAD answer has no body to name a code).
  virtual base::Result<UploadInfo> StatObject(const std::string& bucket, const std::string& key,
                                              const base::Context::Ptr& ctx) = 0;

  // Takes no cancellation scope: it is the clean-up after a cancel, bounded
  // by the connect and stall limits.
  virtual base::Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id) = 0;
};

}  // namespace s3
