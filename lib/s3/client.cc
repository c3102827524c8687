// The S3 client: addressing, region lookup, signing, retries and the
// upload operations, over Transport.
#include "lib/s3/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/s3/encoding.h"
#include "lib/s3/endpoint.h"
#include "lib/s3/errors.h"
#include "lib/s3/mime.h"
#include "lib/s3/sigv4.h"
#include "lib/s3/transport.h"
#include "lib/s3/xml.h"

namespace s3 {
namespace {

// At and above this size FPutObject uploads in parts of this size.
constexpr int64_t kPartSize = 16777216;
// Counts the first try too, so a call makes at most four retries.
constexpr int kMaxTries = 5;
// Goes both into the X-Amz-Content-Sha256 header and into the signature; the two must agree, since
// the store checks the signature against the header. With it a file need not be read once for
// hashing before it is sent.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Used to sign the region lookup itself, for unsigned clients, and when the lookup names no region
// or is denied.
constexpr std::string_view kDefaultRegion = "us-east-1";

// S3 puts ETag values in double quotes; one outer pair is removed. The size check keeps a lone
// quote from being taken for both the opening and the closing one.
std::string TrimQuotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Backoff before attempt n (1-based retries): exponential from 100 ms, at
// most 3.2 s, with jitter over its upper half.
std::chrono::milliseconds Backoff(int retry) {
  // One generator per thread, so concurrent calls need no lock here.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Retries 1 to 4 give caps of 100, 200, 400 and 800 ms, and retry 4 therefore waits 400 to 800
  // ms. The ceiling would first take effect at retry 7. The shift needs retry to be at least 1.
  const int64_t cap = std::min<int64_t>(100LL << (retry - 1), 3200);
  std::uniform_int_distribution<int64_t> dist(cap / 2, cap);
  return std::chrono::milliseconds(dist(rng));
}

// Closes a descriptor on every path.
struct FileCloser {
  // Owned by this object. A copy would close the same descriptor twice, so the object must stay
  // where it was made.
  int fd;
  ~FileCloser() {
    if (fd >= 0) close(fd);
  }
};

// One request as the operations describe it to Do. Key and query hold plain text; Do encodes them
// for the URL, so a caller that encoded them first would get them encoded twice.
struct Op {
  std::string method{};
  std::string bucket{};
  std::string key{};
  QueryParams query{};      // an empty value is sent as a bare name
  http::Headers headers{};  // extra headers, signed
  // Borrowed: it must outlive the call to Do, which sends the same Body again on a retry.
  const Body* body = nullptr;
  std::string region{};  // empty: the bucket's region
  // Puts the bucket into the path even where UseVirtualHost would put it into the host name.
  bool path_style = false;
};

// The public operations check their arguments, build an Op and hand it to Do, which addresses,
// signs, sends and retries it. The endpoint, credentials and fixed region do not change after
// construction; the per-bucket region cache has its own mutex.
class ClientImpl final : public Client {
 public:
  ClientImpl(Endpoint endpoint, ClientOptions options)
      : endpoint_(std::move(endpoint)),
        credentials_(std::move(options.credentials)),
        region_(std::move(options.region)),
        transport_({.connect_timeout = options.connect_timeout,
                    .stall_timeout = options.stall_timeout,
                    .rate_limiter = std::move(options.rate_limiter)}) {
    // A region given in the options wins over the one found in the endpoint. If both are empty,
    // BucketRegion finds it for each bucket.
    if (region_.empty()) region_ = endpoint_.region;
  }

  void TraceOn(TraceSink sink) override { transport_.SetTrace(std::move(sink)); }

  base::Result<UploadInfo> FPutObject(const std::string& bucket, const std::string& key,
                                      const std::string& path,
                                      const PutObjectOptions& options) override;
  base::Result<std::string> NewMultipartUpload(const std::string& bucket, const std::string& key,
                                               const PutObjectOptions& options) override;
  base::Result<ObjectPart> PutObjectPart(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, int part_number, int fd,
                                         int64_t offset, int64_t length,
                                         const PutObjectPartOptions& options) override;
  base::Result<UploadInfo> CompleteMultipartUpload(const std::string& bucket,
                                                   const std::string& key,
                                                   const std::string& upload_id,
                                                   const std::vector<CompletePart>& parts,
                                                   const PutObjectOptions& options) override;
  base::Result<UploadInfo> StatObject(const std::string& bucket, const std::string& key,
                                      const base::Context::Ptr& ctx) override;
  base::Status AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& upload_id) override;

 private:
  // With either half of the key missing, requests go out without an Authorization header instead
  // of failing.
  bool Signed() const {
    return !credentials_.access_key_id.empty() && !credentials_.secret_access_key.empty();
  }
  base::Result<std::string> BucketRegion(const std::string& bucket, const base::Context::Ptr& ctx);
  // Sends op with the retries; ctx (may be null) cuts a try in flight and a
  // back-off.
  base::Result<HttpResponse> Do(const Op& op, const base::Context::Ptr& ctx);
  base::Result<UploadInfo> PutWhole(const std::string& bucket, const std::string& key, int fd,
                                    int64_t size, const std::string& content_type,
                                    const PutObjectOptions& options, std::string_view path);
  base::Result<UploadInfo> PutInParts(const std::string& bucket, const std::string& key, int fd,
                                      int64_t size, const std::string& content_type,
                                      const PutObjectOptions& options, std::string_view path);
  // Does not check the names; both callers have done so by then.
  base::Result<std::string> Initiate(const std::string& bucket, const std::string& key,
                                     const std::string& content_type,
                                     const std::map<std::string, std::string>& tags,
                                     const base::Context::Ptr& ctx);
  base::Result<ObjectPart> UploadPart(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, int part_number, int fd,
                                      int64_t offset, int64_t length,
                                      const PutObjectPartOptions& options,
                                      std::string_view path = {});

  const Endpoint endpoint_;
  const Credentials credentials_;
  std::string region_;  // fixed at construction; empty: asked per bucket
  Transport transport_;
  std::mutex regions_mu_;
  // Entries are not replaced or removed, so a bucket keeps the region first found for as long as
  // the client lives.
  std::unordered_map<std::string, std::string> regions_;  // guarded by regions_mu_
};

// Runs before a file is opened or a request is sent. An empty key must not get through: Do would
// then build the address of the bucket itself, and a DELETE or PUT would be aimed at the bucket
// instead of an object.
base::Status CheckNames(const std::string& bucket, const std::string& key) {
  if (bucket.empty())
    return base::Fail(base::Error("Bucket name cannot be empty").WithReason("InvalidBucketName"));
  if (key.empty())
    return base::Fail(base::Error("Object name cannot be empty").WithReason("InvalidObjectName"));
  return {};
}

base::Result<std::string> ClientImpl::BucketRegion(const std::string& bucket,
                                                   const base::Context::Ptr& ctx) {
  if (!region_.empty()) return region_;
  if (!Signed()) return std::string(kDefaultRegion);  // unsigned requests name no region
  {
    // Held only for the map access, not during the request, so a slow lookup does not hold up
    // calls for other buckets. Two threads may therefore look up the same bucket at once.
    std::lock_guard lock(regions_mu_);
    if (auto it = regions_.find(bucket); it != regions_.end()) return it->second;
  }
  // Asks for the bucket's location. Setting the region here is what ends the recursion: with it
  // empty, Do would call BucketRegion again for the same bucket.
  Op op{.method = "GET",
        .bucket = bucket,
        .query = {{"location", ""}},
        .region = std::string(kDefaultRegion),
        .path_style = true};
  std::string region;
  auto r = Do(op, ctx);
  if (r) {
    // S3 leaves this element empty for buckets in us-east-1, so an empty value is an answer and
    // not a failure.
    region = XmlValue(r->body, "LocationConstraint").value_or("");
    if (region.empty()) region = kDefaultRegion;
    // An older location name that S3 still returns for some buckets; signing needs the real region
    // name.
    if (region == "EU") region = "eu-west-1";
  } else if (r.error().reason() == "AccessDenied") {
    // A policy may allow the object operations but not this one.
    region = kDefaultRegion;
  } else {
    // Other failures are not cached, so the next call for this bucket asks again.
    return std::unexpected(r.error());
  }
  std::lock_guard lock(regions_mu_);
  // Does nothing if another thread has stored the bucket in the meantime; the first entry stays.
  regions_.emplace(bucket, region);
  return region;
}

// Builds the address once, then signs and sends until there is a final result. A response is
// returned only for a 2xx status without an error document in it; everything else comes back as an
// error, so callers need not look at the status.
base::Result<HttpResponse> ClientImpl::Do(const Op& op, const base::Context::Ptr& ctx) {
  std::string region = op.region;
  if (region.empty()) {
    auto r = BucketRegion(op.bucket, ctx);
    if (!r) return std::unexpected(r.error());
    region = *r;
  }

  // For bucket b and key k, the virtual-host form is host b.authority with path /k, and the path
  // form is host authority with path /b/k. The URL, the Host header and the signed path all follow
  // this one choice, because the signature covers host and path.
  const bool virtual_host = !op.path_style && UseVirtualHost(endpoint_, op.bucket);
  const std::string host =
      virtual_host ? op.bucket + "." + endpoint_.authority : endpoint_.authority;
  std::string path = "/";
  // The slash after the bucket is left out when there is no key, so a bucket request has the path
  // /b.
  if (!virtual_host && !op.bucket.empty()) path += op.bucket + (op.key.empty() ? "" : "/");
  path += UriEncode(op.key, /*keep_slash=*/true);
  std::string url = "https://" + host + path;
  std::string query;
  // The pair "uploads" with an empty value gives ?uploads, while partNumber 2 and uploadId x give
  // ?partNumber=2&uploadId=x.
  for (const auto& [k, v] : op.query) {
    query += query.empty() ? "?" : "&";
    query += UriEncode(k);
    if (!v.empty()) query += "=" + UriEncode(v);
  }
  url += query;

  // The first stall of this call: when every try fails on the network, the
  // stall is what the caller is told, since the tries after it usually end
  // in connect timeouts against the same silent store.
  std::optional<base::Error> stall;
  // Has no end condition of its own: every pass either returns or continues, and continuing
  // requires attempt to be below kMaxTries, so the fifth pass returns.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      const std::chrono::milliseconds pause = Backoff(attempt - 1);
      if (ctx) {
        // The context ended during the pause, so the call stops here with the context's error
        // instead of starting another try.
        if (ctx->WaitFor(pause)) return base::Fail(ctx->Err()->Wrap(RequestName(op.method, url)));
      } else {
        std::this_thread::sleep_for(pause);
      }
      // The body is sent again from its start, so the progress of the failed try is taken back
      // first; otherwise its bytes would count twice.
      if (op.body && op.body->progress) op.body->progress->Rewind();
    }
    // Built anew for each try, because the store rejects a signature whose date is too old.
    // X-Amz-Date must stay the second entry: the signing step below reads it by position.
    http::Headers headers = {{"Host", host},
                             {"X-Amz-Date", AmzDate(std::chrono::system_clock::now())},
                             {"X-Amz-Content-Sha256", std::string(kUnsignedPayload)}};
    // Added before signing so that the signature covers it, as S3 requires for temporary
    // credentials.
    if (!credentials_.session_token.empty()) {
      headers.Add("X-Amz-Security-Token", credentials_.session_token);
    }
    for (const auto& [name, value] : op.headers.list()) headers.Add(name, value);
    if (Signed()) {
      SigningRequest sr{.method = op.method,
                        .path = path,
                        .query = op.query,
                        .headers = headers,
                        .payload_hash = std::string(kUnsignedPayload)};
      // Element 1 is X-Amz-Date. Its own text is passed on instead of reading the clock again,
      // since a second reading could differ from the header and make the signature invalid.
      Signature sig = SignV4(sr, credentials_.access_key_id, credentials_.secret_access_key, region,
                             "s3", headers.list()[1].value);
      // Added last, because the signature cannot cover the header that carries it.
      headers.Add("Authorization", std::move(sig.authorization));
    }

    SendResult sent = transport_.Send({op.method, url, headers, op.body, ctx});
    if (!sent.response) {
      if (sent.stalled && !stall) stall = sent.response.error();
      if (sent.retryable && attempt < kMaxTries) continue;
      // Reached with a retryable failure only after the last try, so the message ends in "(5
      // tries)". A failure that is not retryable is returned as it is, even if an earlier try
      // stalled.
      if (sent.retryable && stall) {
        return base::Fail(base::Error(base::Sprintf("%s (%d tries)", stall->text(), attempt)));
      }
      return std::unexpected(sent.response.error());
    }
    HttpResponse& resp = *sent.response;
    // A 200 answer of CompleteMultipartUpload may still carry an error.
    const bool error_body =
        resp.status == 200 && op.method == "POST" && XmlRootName(resp.body) == "Error";
    if (resp.status >= 200 && resp.status < 300 && !error_body) return std::move(resp);
    base::Error err = ErrorFromResponse(resp.status, resp.body);
    // On the last try the store's own error is returned, and an earlier stall is not mentioned,
    // since the store did answer.
    if (RetryableAnswer(resp.status, err.reason()) && attempt < kMaxTries) continue;
    return std::unexpected(std::move(err));
  }
}

base::Result<UploadInfo> ClientImpl::FPutObject(const std::string& bucket, const std::string& key,
                                                const std::string& path,
                                                const PutObjectOptions& options) {
  if (auto ok = CheckNames(bucket, key); !ok) return std::unexpected(ok.error());
  // O_CLOEXEC keeps the descriptor out of programs that other threads may start during the upload.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorText("open", path, errno));
  // Set up straight after the check, so every return below closes the file.
  FileCloser closer{fd};
  struct stat st;
  // Asks the open descriptor, not the path, so the size belongs to the opened file even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0) return base::Fail(base::PathErrorText("stat", path, errno));
  // A directory can be opened for reading too, and a pipe has no usable size, so both are refused
  // here.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("%s is not a regular file", path));
  const int64_t size = st.st_size;
  const std::string content_type =
      options.content_type.empty() ? ContentTypeForPath(path) : options.content_type;

  // A file of 16777215 bytes is sent whole; one of 16777216 bytes becomes a multipart upload with
  // a single part.
  if (size < kPartSize) return PutWhole(bucket, key, fd, size, content_type, options, path);
  auto parts = PutInParts(bucket, key, fd, size, content_type, options, path);
  // A store that denies the multipart upload is offered the same file in a single PUT. Both the
  // reason and the text must match; a denial worded otherwise, like every other error, goes back
  // to the caller.
  if (!parts && parts.error().reason() == "AccessDenied" &&
      parts.error().text().find("Access Denied") != std::string::npos) {
    // The single PUT starts at offset 0 again, so progress made by the parts must not stay
    // counted.
    if (options.progress) options.progress->Rewind();
    return PutWhole(bucket, key, fd, size, content_type, options, path);
  }
  return parts;
}

base::Result<UploadInfo> ClientImpl::PutWhole(const std::string& bucket, const std::string& key,
                                              int fd, int64_t size, const std::string& content_type,
                                              const PutObjectOptions& options,
                                              std::string_view path) {
  // Lives on this stack frame until Do has returned, which keeps op.body valid for all tries.
  Body body{.fd = fd,
            .offset = 0,
            .length = size,
            .progress = options.progress,
            .path = path,
            .check = options.check};
  Op op{.method = "PUT",
        .bucket = bucket,
        .key = key,
        .headers = {{"Content-Type", content_type}},
        .body = &body};
  if (!options.user_tags.empty()) op.headers.Add("X-Amz-Tagging", EncodeTags(options.user_tags));
  auto r = Do(op, options.ctx);
  if (!r) return std::unexpected(r.error());
  // The size is the one measured by the caller, not one reported by the store.
  return UploadInfo{bucket, key, TrimQuotes(r->Header("ETag")), size};
}

// Starts the upload, sends the parts one after another and completes it. Once there is an upload
// id, every failure aborts the upload before returning, because S3 keeps the parts of an
// unfinished upload until it is completed or aborted.
base::Result<UploadInfo> ClientImpl::PutInParts(const std::string& bucket, const std::string& key,
                                                int fd, int64_t size,
                                                const std::string& content_type,
                                                const PutObjectOptions& options,
                                                std::string_view path) {
  auto id = Initiate(bucket, key, content_type, options.user_tags, options.ctx);
  if (!id) return std::unexpected(id.error());
  std::vector<CompletePart> parts;
  const PutObjectPartOptions part_options{
      .progress = options.progress, .check = options.check, .ctx = options.ctx};
  // A file of 40000000 bytes gives offsets 0, 16777216 and 33554432, with lengths 16777216,
  // 16777216 and 6445568. Part numbers start at 1, as S3 requires.
  for (int64_t offset = 0, n = 1; offset < size; offset += kPartSize, ++n) {
    const int64_t length = std::min(kPartSize, size - offset);
    auto part =
        UploadPart(bucket, key, *id, static_cast<int>(n), fd, offset, length, part_options, path);
    if (!part) {
      (void)AbortMultipartUpload(bucket, key, *id);
      // Returns the error of the part; the result of the abort is dropped so that it cannot hide
      // the cause.
      return std::unexpected(part.error());
    }
    // ETags and checksums are collected in sending order, which gives CompleteMultipartUpload its
    // parts in ascending order.
    parts.push_back({part->part_number, part->etag, part->checksum_crc32, part->checksum_crc32c,
                     part->checksum_sha1, part->checksum_sha256});
  }
  // A copy that carries the type derived from the path; with the caller's empty option the
  // completing request would name application/octet-stream instead.
  PutObjectOptions complete = options;
  complete.content_type = content_type;
  auto info = CompleteMultipartUpload(bucket, key, *id, parts, complete);
  if (!info) {
    (void)AbortMultipartUpload(bucket, key, *id);
    return std::unexpected(info.error());
  }
  // CompleteMultipartUpload does not know the object's size and returns 0, so it is filled in
  // here.
  info->size = size;
  return info;
}

base::Result<std::string> ClientImpl::Initiate(const std::string& bucket, const std::string& key,
                                               const std::string& content_type,
                                               const std::map<std::string, std::string>& tags,
                                               const base::Context::Ptr& ctx) {
  // Static and const: one empty body that all threads can share and that outlives each Op pointing
  // to it.
  static const Body kEmpty{};
  Op op{.method = "POST",
        .bucket = bucket,
        .key = key,
        .query = {{"uploads", ""}},
        .headers = {{"Content-Type", content_type}},
        .body = &kEmpty};
  if (!tags.empty()) op.headers.Add("X-Amz-Tagging", EncodeTags(tags));
  auto r = Do(op, ctx);
  if (!r) return std::unexpected(r.error());
  std::string id = XmlValue(r->body, "InitiateMultipartUploadResult/UploadId").value_or("");
  // A missing and an empty id are treated alike. Without an id no later request could name the
  // upload, so going on would be pointless even though the store reported success.
  if (id.empty()) return base::Fail("initiate multipart upload: no UploadId in the answer");
  return id;
}

base::Result<std::string> ClientImpl::NewMultipartUpload(const std::string& bucket,
                                                         const std::string& key,
                                                         const PutObjectOptions& options) {
  if (auto ok = CheckNames(bucket, key); !ok) return std::unexpected(ok.error());
  // There is no file path to derive a type from, so an unset type becomes the generic binary one.
  return Initiate(bucket, key,
                  options.content_type.empty() ? "application/octet-stream" : options.content_type,
                  options.user_tags, options.ctx);
}

// Shared by PutInParts and the public PutObjectPart. It checks no argument itself: the first
// computes valid ranges, the second checks what its caller passes.
base::Result<ObjectPart> ClientImpl::UploadPart(const std::string& bucket, const std::string& key,
                                                const std::string& upload_id, int part_number,
                                                int fd, int64_t offset, int64_t length,
                                                const PutObjectPartOptions& options,
                                                std::string_view path) {
  Body body{.fd = fd,
            .offset = offset,
            .length = length,
            .progress = options.progress,
            .path = path,
            .check = options.check};
  Op op{.method = "PUT",
        .bucket = bucket,
        .key = key,
        .query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
        .headers = options.sse_headers,
        .body = &body};
  auto r = Do(op, options.ctx);
  if (!r) return std::unexpected(r.error());
  ObjectPart part;
  part.part_number = part_number;
  part.etag = TrimQuotes(r->Header("ETag"));
  // The requested length, not a size read from the answer.
  part.size = length;
  // Checksums are kept as the store sent them, so the completing request can repeat them
  // unchanged.
  part.checksum_crc32 = r->Header("x-amz-checksum-crc32");
  part.checksum_crc32c = r->Header("x-amz-checksum-crc32c");
  part.checksum_sha1 = r->Header("x-amz-checksum-sha1");
  part.checksum_sha256 = r->Header("x-amz-checksum-sha256");
  return part;
}

base::Result<ObjectPart> ClientImpl::PutObjectPart(const std::string& bucket,
                                                   const std::string& key,
                                                   const std::string& upload_id, int part_number,
                                                   int fd, int64_t offset, int64_t length,
                                                   const PutObjectPartOptions& options) {
  if (auto ok = CheckNames(bucket, key); !ok) return std::unexpected(ok.error());
  if (upload_id.empty()) return base::Fail("Upload id cannot be empty");
  // S3 numbers parts from 1 to 10000; anything else is refused before a request is made.
  if (part_number < 1 || part_number > 10000) {
    return base::Fail(base::Sprintf("Invalid part number %d", part_number));
  }
  // A length of zero passes, so an empty part can be sent.
  if (fd < 0 || offset < 0 || length < 0) return base::Fail("Invalid part range");
  return UploadPart(bucket, key, upload_id, part_number, fd, offset, length, options);
}

// Writes the parts in the order given and does not sort them. S3 expects ascending part numbers,
// so the caller must list them that way.
base::Result<UploadInfo> ClientImpl::CompleteMultipartUpload(const std::string& bucket,
                                                             const std::string& key,
                                                             const std::string& upload_id,
                                                             const std::vector<CompletePart>& parts,
                                                             const PutObjectOptions& options) {
  if (auto ok = CheckNames(bucket, key); !ok) return std::unexpected(ok.error());
  if (upload_id.empty()) return base::Fail("Upload id cannot be empty");
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Leaves out the whole element when the value is empty, so a part without a given checksum does
  // not claim an empty one. Values are escaped because they go straight into the XML text.
  auto element = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) xml += base::Sprintf("<%s>%s</%s>", name, XmlEscape(value), name);
  };
  for (const CompletePart& p : parts) {
    xml += "<Part>";
    element("PartNumber", std::to_string(p.part_number));
    element("ETag", p.etag);
    element("ChecksumCRC32", p.checksum_crc32);
    element("ChecksumCRC32C", p.checksum_crc32c);
    element("ChecksumSHA1", p.checksum_sha1);
    element("ChecksumSHA256", p.checksum_sha256);
    xml += "</Part>";
  }
  xml += "</CompleteMultipartUpload>";

  // Made only when xml is complete; xml must stay unchanged and alive until Do returns.
  Body body{.data = xml};
  Op op{.method = "POST",
        .bucket = bucket,
        .key = key,
        .query = {{"uploadId", upload_id}},
        .headers = {{"Content-Type", options.content_type.empty() ? "application/octet-stream"
                                                                  : options.content_type}},
        .body = &body};
  if (!options.user_tags.empty()) op.headers.Add("X-Amz-Tagging", EncodeTags(options.user_tags));
  auto r = Do(op, options.ctx);
  if (!r) return std::unexpected(r.error());
  // Do has already turned a 200 answer with an error document into an error, so the upload is
  // complete here. The size is 0 because neither the parts list nor this request holds it.
  return UploadInfo{
      bucket, key, TrimQuotes(XmlValue(r->body, "CompleteMultipartUploadResult/ETag").value_or("")),
      0};
}

// A HEAD answer has no body, so everything returned comes from its headers.
base::Result<UploadInfo> ClientImpl::StatObject(const std::string& bucket, const std::string& key,
                                                const base::Context::Ptr& ctx) {
  if (auto ok = CheckNames(bucket, key); !ok) return std::unexpected(ok.error());
  Op op{.method = "HEAD", .bucket = bucket, .key = key};
  auto r = Do(op, ctx);
  if (!r) return std::unexpected(r.error());
  int64_t size = -1;
  const std::string length = r->Header("Content-Length");
  // An empty, non-numeric or too large length gives -1, which keeps an unknown size apart from an
  // empty object's 0.
  if (std::from_chars(length.data(), length.data() + length.size(), size).ec != std::errc()) {
    size = -1;
  }
  return UploadInfo{bucket, key, TrimQuotes(r->Header("ETag")), size};
}

base::Status ClientImpl::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                              const std::string& upload_id) {
  if (auto ok = CheckNames(bucket, key); !ok) return ok;
  if (upload_id.empty()) return base::Fail("Upload id cannot be empty");
  Op op{.method = "DELETE", .bucket = bucket, .key = key, .query = {{"uploadId", upload_id}}};
  // Passes no context on purpose: an upload often fails because its context was cancelled, and
  // with that context the abort would be cut off too and leave the parts in the store.
  auto r = Do(op, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The endpoint is parsed before the options are moved into the client, and a malformed one is
// reported here, before a client exists.
base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  auto endpoint = ParseEndpoint(options.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::make_unique<ClientImpl>(std::move(*endpoint), std::move(options));
}

}  // namespace s3
