// The resumable multipart upload: a producer hands the part numbers still
// missing to the workers, each worker sends its part straight from the file,
// and this function's own thread collects the results in completion order,
// recording the upload after every part so that a later upload of the same
// path continues where this one stopped.
//
// The upload id is recorded, with the file's size and digest, as soon as the
// upload is initiated. When a part fails, no further part is handed out, the
// parts in flight finish and those that succeed are recorded: nothing the
// store took is sent again by the next attempt. An upload that ends without
// any record of it in the store is aborted, so nothing stays open that no
// later attempt could find.
#include "pkg/manager/multipart.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/log/log.h"
#include "lib/s3/encoding.h"
#include "lib/s3/mime.h"
#include "pkg/manager/channel.h"
#include "pkg/manager/engine.h"
#include "pkg/manager/sent_bytes_check.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/path_records.h"
#include "pkg/storage/records.h"
#include "pkg/util/file.h"

namespace wukd::manager {

base::Error sizeLimitError(int64_t fileSize) {
  return base::Errorf(
      "Your proposed upload size \u2018%d\u2019 exceeds the maximum allowed object size "
      "\u2018%d\u2019 for single PUT operation.",
      fileSize, kMaxMultipartPutObjectSize);
}

int64_t partSizeFor(int64_t fileSize) {
  if (fileSize <= kDefaultPartSize * kMaxPartsCount) return kDefaultPartSize;
  int64_t least = (fileSize + kMaxPartsCount - 1) / kMaxPartsCount;
  return (least + kPartSizeStep - 1) / kPartSizeStep * kPartSizeStep;
}

base::Result<partLayout> computePartLayout(int64_t fileSize, int64_t partSize) {
  if (fileSize > kMaxMultipartPutObjectSize) return std::unexpected(sizeLimitError(fileSize));
  if (fileSize < 0 || partSize <= 0) {
    return base::Fail(
        base::Sprintf("invalid part layout: size %d, part size %d", fileSize, partSize));
  }
  partLayout l;
  l.partSize = partSize;
  // Whole numbers: a double would round sizes near 5 TiB.
  l.totalPartsCount = (fileSize + partSize - 1) / partSize;
  if (l.totalPartsCount == 0) l.totalPartsCount = 1;
  if (l.totalPartsCount > kMaxPartsCount) {
    return base::Fail(base::Sprintf("invalid part layout: size %d needs %d parts of %d bytes",
                                    fileSize, l.totalPartsCount, partSize));
  }
  l.lastPartSize = fileSize - (l.totalPartsCount - 1) * partSize;
  l.lastPartNumber = l.totalPartsCount;
  return l;
}

base::Error fileChangedError(const std::string& path) {
  return base::Errorf("File %s changed during the upload", path);
}

double storedPercent(int64_t uploadedSize, int64_t fileSize) {
  double pct = static_cast<double>(uploadedSize) / static_cast<double>(fileSize) * 100;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", pct);
  return std::strtod(text, nullptr);
}

namespace {

// The reason of a part refused because the file changed under it.
constexpr std::string_view kFileChanged = "FileChanged";

// The part size recorded for the path: nullopt when none is recorded, or
// when the record is no size (the caller then treats the records as
// unusable).
std::optional<int64_t> recordedPartSize(const storage::DB& db, const std::string& filePath) {
  auto text = db.Get(storage::keyPartSize(filePath));
  if (!text) return std::nullopt;
  return storage::ParseSize(*text);
}

struct uploadPartReq {
  int PartNum = 0;
};

struct uploadedPartRes {
  std::optional<base::Error> Error;
  int PartNum = 0;
  int64_t Size = 0;
  s3::ObjectPart Part;
};

// Removes the bookkeeping of a path (the state and percent records stay).
void deleteRecords(storage::DB& db, const std::string& filePath, StatusFallback& fallback) {
  storage::Batch b;
  storage::DeleteMultipartRecords(b, filePath);
  if (auto st = db.Write(b); !st) {
    logging::Errorf("Batch delete parts err: %v", st.error());
    fallback.Warn(filePath, st.error());
  }
}

// One pass over the file with one upload id: reads the bookkeeping, sends the
// missing parts and completes.
class multipartRun {
 public:
  multipartRun(const base::Context::Ptr& ctx, std::shared_ptr<s3::Client> client,
               const std::string& bucket, const std::string& object, const std::string& filePath,
               int64_t fileSize, const std::string& fileSha256, const MultipartPutOptions& opts,
               storage::DB& db, StatusFallback& fallback)
      : ctx_(ctx),
        client_(std::move(client)),
        bucket_(bucket),
        object_(object),
        filePath_(filePath),
        fileSize_(fileSize),
        fileSha256_(fileSha256),
        opts_(opts),
        db_(db),
        fallback_(fallback) {}

  base::Status Run();
  // Whether the upload id came from the store (as opposed to initiated here).
  bool resumed() const { return resumed_; }
  const std::string& uploadId() const { return uploadId_; }
  // The parts recorded and completed so far.
  const storage::completedParts& parts() const { return parts_; }

 private:
  base::Status run(int fd);
  base::Status readBookkeeping();
  // Sets the uploaded size to the bytes the recorded parts hold.
  void countRecordedBytes(const partLayout& layout);
  base::Status transfer(const partLayout& layout, int fd);
  base::Status complete();
  void abortBestEffort();
  // The upload is at its end without its records: abort it, drop the records.
  void abandon();
  void producer(Channel<uploadPartReq>& reqs, std::set<int> recorded, int64_t total);
  void worker(Channel<uploadPartReq>& reqs, Channel<uploadedPartRes>& results,
              const partLayout& layout, int fd);

  base::Context::Ptr ctx_;
  std::shared_ptr<s3::Client> client_;
  const std::string& bucket_;
  const std::string& object_;
  const std::string& filePath_;
  const int64_t fileSize_;
  const std::string& fileSha256_;
  MultipartPutOptions opts_;
  storage::DB& db_;
  StatusFallback& fallback_;

  bool resumed_ = false;
  // Some record of the upload id is in the store: a later attempt finds it.
  bool recorded_ = false;
  bool aborted_ = false;
  std::string uploadId_;
  // The layout's part size: the recorded one when the upload goes on.
  int64_t partSize_ = 0;
  // Owned by the collector (the thread running Run).
  storage::completedParts parts_;
  std::vector<int64_t> partNumbers_;
  int64_t uploadedSize_ = 0;
};

base::Status multipartRun::readBookkeeping() {
  auto& db = db_;
  std::string idKey = storage::keyUploadId(filePath_);
  if (auto id = db.Get(idKey); id) {
    uploadId_ = *id;
    resumed_ = true;
    recorded_ = true;
    // The layout the upload began with; records of a daemon that knew only
    // one layout have no part size.
    partSize_ = recordedPartSize(db_, filePath_).value_or(kDefaultPartSize);
  } else {
    logging::Warnf("Get upload id by: %s warn: %v", idKey, id.error());
    s3::PutObjectOptions o;
    o.user_tags = opts_.userTags;  // content type left empty: sent as application/octet-stream
    // Not cancellable: an initiation cut off after the store made the upload
    // would leave it open with its id known to nobody.
    auto created = client_->NewMultipartUpload(bucket_, object_, o);
    if (!created) return std::unexpected(created.error());
    uploadId_ = *created;
    partSize_ = opts_.partSize > 0 ? opts_.partSize : partSizeFor(fileSize_);
    // Recorded at once, so that a failure before the first part has
    // completed neither loses the upload nor leaves it open for good.
    storage::Batch b;
    b.Put(idKey, uploadId_);
    b.Put(storage::keyFileSize(filePath_), storage::SizeText(fileSize_));
    b.Put(storage::keyFileSha256(filePath_), fileSha256_);
    b.Put(storage::keyPartSize(filePath_), storage::SizeText(partSize_));
    if (auto st = db.Write(b); st) {
      recorded_ = true;
    } else {
      logging::Errorf("Store upload id err: %v", st.error());
      fallback_.Warn(filePath_, st.error());
    }
  }
  logging::Infof("Get upload id: %s by: %s", uploadId_, idKey);

  std::string sizeKey = storage::keyUploadedSize(filePath_);
  if (auto size = db.Get(sizeKey); size) {
    uploadedSize_ = storage::ParseSize(*size).value_or(0);
  } else {
    logging::Warnf("Get uploaded size by: %s warn: %v", sizeKey, size.error());
  }
  logging::Infof("Get uploaded size: %d by: %s", uploadedSize_, sizeKey);

  std::string partsKey = storage::keyParts(filePath_);
  if (auto text = db.Get(partsKey); text) {
    // A record that does not parse counts as no parts: they are all sent again.
    if (auto parsed = storage::ParseParts(*text); parsed) parts_ = std::move(*parsed);
  } else {
    logging::Warnf("Get uploaded parts by: %s warn: %v", partsKey, text.error());
  }
  for (const auto& p : parts_) partNumbers_.push_back(p.PartNumber);
  logging::Infof("Get uploaded parts: %v by: %s", base::IntListText(partNumbers_), partsKey);
  return {};
}

void multipartRun::countRecordedBytes(const partLayout& layout) {
  // The uploaded size must be what the recorded parts hold. When the two
  // records disagree (a parts record that did not parse while the size did,
  // or the reverse), counting on from the stored size would pass the file
  // size and report more than 100 percent; the parts decide.
  std::set<int64_t> held(partNumbers_.begin(), partNumbers_.end());
  int64_t bytes = 0;
  for (int64_t p : held) {
    if (p >= 1 && p <= layout.totalPartsCount) bytes += layout.Length(p);
  }
  if (bytes == uploadedSize_) return;
  logging::Warnf("Uploaded size: %d does not match the recorded parts: %v, counting: %d",
                 uploadedSize_, base::IntListText(partNumbers_), bytes);
  uploadedSize_ = bytes;
}

void multipartRun::abortBestEffort() {
  // Never given the upload's scope: the abort must also go out after a cancel.
  if (auto st = client_->AbortMultipartUpload(bucket_, object_, uploadId_); !st) {
    logging::Warnf("Abort multipart upload: %s err: %v", uploadId_, st.error());
  }
}

void multipartRun::abandon() {
  abortBestEffort();
  aborted_ = true;
  deleteRecords(db_, filePath_, fallback_);
}

void multipartRun::producer(Channel<uploadPartReq>& reqs, std::set<int> recorded, int64_t total) {
  for (int64_t p = 1; p <= total; ++p) {
    if (recorded.contains(static_cast<int>(p))) {
      logging::Infof("Part: %d already uploaded", p);
      continue;
    }
    logging::Infof("Part: %d need to upload", p);
    if (!reqs.Send({static_cast<int>(p)})) break;
  }
  reqs.Close();
}

void multipartRun::worker(Channel<uploadPartReq>& reqs, Channel<uploadedPartRes>& results,
                          const partLayout& layout, int fd) {
  s3::PutObjectPartOptions partOpts;
  partOpts.sse_headers = opts_.sseHeaders;
  // A cancel of the upload cuts the part in flight.
  partOpts.ctx = ctx_;
  while (auto req = reqs.Recv()) {
    int64_t offset = layout.Offset(req->PartNum);
    int64_t length = layout.Length(req->PartNum);
    // The part's bytes count as they go, and stay counted once it is taken.
    BodyBytes sent(opts_.live);
    partOpts.progress = &sent;
    std::optional<SentBytesCheck> check;
    if (opts_.blockCrcs) {
      check.emplace(*opts_.blockCrcs, fd, offset, length, fileSize_);
      partOpts.check = &*check;
    }
    auto part = client_->PutObjectPart(bucket_, object_, uploadId_, req->PartNum, fd, offset,
                                       length, partOpts);
    uploadedPartRes res;
    if (!part) {
      sent.Forget();
      res.Error = check && check->failed()
                      ? fileChangedError(filePath_).WithReason(std::string(kFileChanged))
                      : part.error();
      results.Send(std::move(res));
      return;
    }
    res.PartNum = req->PartNum;
    res.Size = length;
    res.Part = std::move(*part);
    if (!results.Send(std::move(res))) return;
  }
}

base::Status multipartRun::transfer(const partLayout& layout, int fd) {
  // Parts are handed out until the first failure (or the caller's cancel);
  // results are taken until every worker has stopped, so that a part in
  // flight when another failed is still recorded.
  auto [handOut, stopHandingOut] = base::Context::WithCancel(ctx_);
  auto [collecting, stopCollecting] = base::Context::WithCancel(base::Context::Background());
  Channel<uploadPartReq> uploadPartsCh(handOut);
  Channel<uploadedPartRes> uploadedPartsCh(collecting);

  std::set<int> recorded(partNumbers_.begin(), partNumbers_.end());
  int64_t expected = 0;
  for (int64_t p = 1; p <= layout.totalPartsCount; ++p) {
    if (!recorded.contains(static_cast<int>(p))) ++expected;
  }

  int numThreads = opts_.numThreads > 0 ? opts_.numThreads : kDefaultNumThreads;
  std::vector<std::thread> tasks;
  std::atomic<int> workersLeft = numThreads;
  // Stop every task and wait for it on every return, before the file closes.
  struct Joiner {
    base::Context::CancelFunc stopHandingOut, stopCollecting;
    std::vector<std::thread>& tasks;
    ~Joiner() {
      stopHandingOut();
      stopCollecting();
      for (auto& t : tasks) t.join();
    }
  } joiner{stopHandingOut, stopCollecting, tasks};

  tasks.emplace_back([&, recorded] { producer(uploadPartsCh, recorded, layout.totalPartsCount); });
  for (int i = 0; i < numThreads; ++i) {
    tasks.emplace_back([&] {
      worker(uploadPartsCh, uploadedPartsCh, layout, fd);
      // The last worker to stop ends the results, so the collector never
      // waits for results nobody will send.
      if (--workersLeft == 0) uploadedPartsCh.Close();
    });
  }

  std::optional<base::Error> firstError;
  int64_t received = 0;
  while (auto res = uploadedPartsCh.Recv()) {
    if (res->Error) {
      if (!firstError) firstError = *res->Error;
      stopHandingOut();
      continue;
    }
    ++received;
    parts_.push_back({res->Part.part_number, res->Part.etag, res->Part.checksum_crc32,
                      res->Part.checksum_crc32c, res->Part.checksum_sha1,
                      res->Part.checksum_sha256});
    partNumbers_.push_back(res->PartNum);
    logging::Infof("Already uploaded parts: %v", base::IntListText(partNumbers_));
    uploadedSize_ += res->Size;
    double percent = storedPercent(uploadedSize_, fileSize_);
    logging::Infof("Upload progress: %v%%", percent);

    storage::Batch b;
    b.Put(storage::keyUploadId(filePath_), uploadId_);
    b.Put(storage::keyParts(filePath_), storage::EncodeParts(parts_));
    b.Put(storage::keyUploadedSize(filePath_), storage::SizeText(uploadedSize_));
    b.Put(storage::keyFileSize(filePath_), storage::SizeText(fileSize_));
    b.Put(storage::keyPercent(filePath_), storage::PercentText(percent));
    b.Put(storage::keyFileSha256(filePath_), fileSha256_);
    b.Put(storage::keyPartSize(filePath_), storage::SizeText(partSize_));
    auto st = db_.Write(b);
    if (st) {
      recorded_ = true;
    } else {
      logging::Errorf("Store uploaded parts err: %v", st.error());
      fallback_.Warn(filePath_, st.error());
    }
    // A percentage the store did not take is kept in memory for polls.
    fallback_.SetPercent(filePath_, percent, st.has_value());
  }
  if (firstError) return std::unexpected(*firstError);
  if (auto err = ctx_->Err()) return std::unexpected(*err);
  if (received < expected) {
    return base::Fail("multipart upload: part uploads ended before every part was sent");
  }
  return {};
}

base::Status multipartRun::complete() {
  std::stable_sort(parts_.begin(), parts_.end(),
                   [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
  std::vector<s3::CompletePart> list;
  list.reserve(parts_.size());
  for (const auto& p : parts_) {
    list.push_back({p.PartNumber, p.ETag, p.ChecksumCRC32, p.ChecksumCRC32C, p.ChecksumSHA1,
                    p.ChecksumSHA256});
  }
  s3::PutObjectOptions o;
  o.user_tags = opts_.userTags;
  o.content_type = opts_.contentType;
  // A stop cuts the completion too, so that it never waits on a slow store:
  // the records stay, and the next attempt completes the same upload id
  // again (a store that had completed it answers that it did, or that it no
  // longer knows the upload, and the parts are then sent again).
  o.ctx = ctx_;
  auto done = client_->CompleteMultipartUpload(bucket_, object_, uploadId_, list, o);
  if (!done) return std::unexpected(done.error());
  deleteRecords(db_, filePath_, fallback_);
  return {};
}

base::Status multipartRun::Run() {
  // The file first: nothing is initiated for a file that cannot be read.
  auto opened = util::OpenRegularFile(filePath_);
  if (!opened) return std::unexpected(opened.error());
  auto [fd, identity] = *opened;
  struct Closer {
    int fd;
    const std::string& path;
    ~Closer() {
      if (::close(fd) != 0) logging::Errorf("%s", base::PathErrorText("close", path, errno));
    }
  } closer{fd, filePath_};
  if (opts_.identity && identity != *opts_.identity)
    return std::unexpected(fileChangedError(filePath_));

  base::Status st = run(fd);
  if (!st && !recorded_ && !aborted_ && !uploadId_.empty()) {
    // Nothing in the store names this upload: no later attempt could
    // continue it, so it must not stay open.
    logging::Warnf("Multipart upload: %s of: %s is recorded nowhere, aborting it", uploadId_,
                   filePath_);
    abortBestEffort();
  }
  return st;
}

base::Status multipartRun::run(int fd) {
  if (auto st = readBookkeeping(); !st) return st;

  if (opts_.contentType.empty()) opts_.contentType = s3::ContentTypeForPath(filePath_);
  auto layout = computePartLayout(fileSize_, partSize_);
  if (!layout) return std::unexpected(layout.error());
  countRecordedBytes(*layout);
  if (opts_.live) opts_.live->Start(uploadedSize_);

  // Workers and producer are joined inside transfer(), before the file closes.
  if (auto st = transfer(*layout, fd); !st) {
    // Parts of another content must not be continued.
    if (st.error().reason() == kFileChanged) abandon();
    return st;
  }

  if (uploadedSize_ != fileSize_) {
    // The records did not describe this file: start from nothing next time.
    base::Error err = base::Errorf("Uploaded size: %d does not match file size: %d of file: %s",
                                   uploadedSize_, fileSize_, filePath_);
    abandon();
    return std::unexpected(err);
  }
  // The parts hold what the workers read; it must be the content checked.
  if (opts_.identity) {
    auto now = util::StatIdentity(filePath_);
    if (!now || *now != *opts_.identity) {
      abandon();
      return std::unexpected(fileChangedError(filePath_));
    }
  }
  return complete();
}

// Drops the bookkeeping of a path unless it belongs to this very file (same
// size and digest); the recorded upload is aborted then.
void dropRecordsOfOtherContent(s3::Client& client, const std::string& bucket,
                               const std::string& object, const std::string& filePath,
                               int64_t fileSize, const std::string& fileSha256, storage::DB& db,
                               StatusFallback& fallback) {
  auto id = db.Get(storage::keyUploadId(filePath));
  if (!id) return;  // nothing to continue
  auto size = db.Get(storage::keyFileSize(filePath));
  auto sha = db.Get(storage::keyFileSha256(filePath));
  bool same =
      !id->empty() && size && storage::ParseSize(*size) == fileSize && sha && *sha == fileSha256;
  // The recorded layout must be one this file can be cut into.
  if (same && db.Get(storage::keyPartSize(filePath))) {
    auto partSize = recordedPartSize(db, filePath);
    same = partSize && computePartLayout(fileSize, *partSize).has_value();
  }
  if (same) return;
  logging::Warnf("Recorded upload: %s of: %s is for other content, start a new upload", *id,
                 filePath);
  if (!id->empty()) {
    if (auto st = client.AbortMultipartUpload(bucket, object, *id); !st) {
      logging::Warnf("Abort multipart upload: %s err: %v", *id, st.error());
    }
  }
  deleteRecords(db, filePath, fallback);
}

// Whether the object at the key is the one these recorded parts make: its
// size and the multipart ETag of every part, in order (a whole set of parts
// 1..n). Anything less, or a store that cannot say, counts as not held.
bool heldComplete(s3::Client& client, const base::Context::Ptr& ctx, const std::string& bucket,
                  const std::string& object, int64_t fileSize,
                  const storage::completedParts& recorded) {
  storage::completedParts parts = recorded;
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.PartNumber < b.PartNumber; });
  std::vector<std::string> etags;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].PartNumber != static_cast<int>(i) + 1) return false;
    etags.push_back(parts[i].ETag);
  }
  std::string want = s3::MultipartETag(etags);
  if (want.empty()) return false;
  auto held = client.StatObject(bucket, object, ctx);
  if (!held) {
    logging::Infof("Stat object: %s err: %v", object, held.error());
    return false;
  }
  return held->size == fileSize && held->etag == want;
}

}  // namespace

base::Status UploadEngine::FMultipartPutObject(
    const base::Context::Ptr& ctx, std::shared_ptr<s3::Client> client,
    const std::string& bucketName, const std::string& objectName, const std::string& filePath,
    int64_t fileSize, const std::string& fileSha256, MultipartPutOptions opts) {
  if (fileSize > kMaxMultipartPutObjectSize) return std::unexpected(sizeLimitError(fileSize));

  dropRecordsOfOtherContent(*client, bucketName, objectName, filePath, fileSize, fileSha256, store_,
                            fallback_);

  multipartRun first(ctx, client, bucketName, objectName, filePath, fileSize, fileSha256, opts,
                     store_, fallback_);
  base::Status st = first.Run();
  if (st || !first.resumed() || st.error().reason() != "NoSuchUpload") return st;

  // The store no longer knows the recorded upload: it was completed (its
  // records outlived the completion: a store write that failed, a stop
  // right after it), or aborted or expired, its parts gone too. Only the
  // second starts over.
  if (heldComplete(*client, ctx, bucketName, objectName, fileSize, first.parts())) {
    logging::Infof("Recorded upload: %s of: %s is complete at the store, nothing to send",
                   first.uploadId(), filePath);
    deleteRecords(store_, filePath, fallback_);
    return {};
  }
  logging::Warnf("Recorded upload: %s of: %s no longer exists, start a new upload",
                 first.uploadId(), filePath);
  deleteRecords(store_, filePath, fallback_);
  multipartRun second(ctx, client, bucketName, objectName, filePath, fileSize, fileSha256, opts,
                      store_, fallback_);
  return second.Run();
}

}  // namespace wukd::manager
