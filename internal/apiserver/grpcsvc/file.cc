#include "internal/apiserver/grpcsvc/file.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/client/storage.h"
#include "internal/client/upload_rate.h"
#include "lib/base/format.h"
#include "lib/base/os_error.h"
#include "lib/base/utf8.h"
#include "lib/log/log.h"
#include "pkg/util/uri.h"

namespace wukd::grpcsvc {
namespace {

// The kind of a file that is neither a directory nor a regular file, for the
// refusal's text.
std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

// A failure of getFileAbsPath as the call answers it: wrapped, and still
// InvalidArgument when the name itself was refused.
base::Error pathFailure(const base::Error& err) {
  base::Error wrapped = err.Wrap("Get file abs path failed");
  if (err.code() == base::Code::kInvalidArgument) {
    return base::Error::Status(base::Code::kInvalidArgument, wrapped.text());
  }
  return wrapped;
}

}  // namespace

std::string filePathText(std::string_view fileName) {
  static constexpr std::string_view kPrefix = "files/";
  if (fileName.starts_with(kPrefix)) fileName.remove_prefix(kPrefix.size());
  return std::string(fileName);
}

base::Result<std::string> checkedFilePath(std::string_view fileName) {
  std::string path = filePathText(fileName);
  // The system call would stop at the NUL and act on another file than the
  // one the records would name.
  if (path.find('\0') != std::string::npos) {
    return base::Fail(
        base::Error::Status(base::Code::kInvalidArgument, std::string(kNulInPathText)));
  }
  return path;
}

base::Result<std::string> getFileAbsPath(std::string_view fileName) {
  auto checked = checkedFilePath(fileName);
  if (!checked) return checked;
  std::string path = std::move(*checked);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Error(base::PathErrorText("stat", path, errno)).Wrap("File not exist"));
  }
  if (S_ISDIR(st.st_mode)) return base::Fail("File path is dir, should be file");
  // Reading anything else may block (a named pipe) or never end (/dev/zero).
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::Sprintf("File path is %s, should be a regular file", fileKind(st.st_mode)));
  }
  return path;
}

base::Error errorForClient(const base::Error& err, std::string_view path) {
  if (path.size() <= kMaxPathInErrorText) return err;
  std::string shortPath = base::ShortenMiddle(path, kMaxPathInErrorText);
  std::string text;
  std::string_view rest = err.text();
  for (std::size_t at; (at = rest.find(path)) != std::string_view::npos;) {
    text.append(rest.substr(0, at)).append(shortPath);
    rest.remove_prefix(at + path.size());
  }
  text.append(rest);
  return err.WithText(std::move(text));
}

std::shared_ptr<FileSrv> NewFileServer(const config::DaemonSettingsRecord& settings,
                                       std::shared_ptr<storage::DB> store,
                                       std::shared_ptr<manager::UploadProgress> progress) {
  return std::make_shared<FileSrv>(
      manager::NewUploadManager(
          std::move(store), std::move(progress),
          {.maxTransfers = settings.maxUploads, .recordRetention = settings.recordRetention}),
      client::NewUploadRateLimiter(settings.uploadRateLimit));
}

base::Result<google::protobuf::Empty> FileSrv::UploadFile(
    rpc::CallContext& call, const veltora::wukd::v1alpha1::services::UploadFileRequest& req) {
  auto absPath = getFileAbsPath(req.name());
  if (!absPath) {
    logging::Errorf("Get file abs path failed: %v", absPath.error());
    return base::Fail(errorForClient(pathFailure(absPath.error()), filePathText(req.name())));
  }
  auto uploaded = actualUploadFile(req.record(), req.filename(), *absPath, req.storage_uri(),
                                   req.sha256(), call.scope());
  if (!uploaded) {
    logging::Errorf("Upload file failed: %v", uploaded.error());
    return base::Fail(errorForClient(uploaded.error().Wrap("Upload file failed"), *absPath));
  }
  return google::protobuf::Empty();
}

base::Status FileSrv::actualUploadFile(const std::string& recordName, const std::string& filename,
                                       const std::string& absPath, const std::string& storageUri,
                                       const std::string& sha256,
                                       const base::Context::Ptr& cancel) {
  // The same request for a path whose upload runs (a retry, or a client
  // asking again after a restart that resumed it) joins that upload: no
  // platform call, no second digest check.
  if (auto joined =
          UploadManager->JoinRunning(absPath, sha256, {recordName, filename, storageUri})) {
    return *joined;
  }
  auto minio = client::GetMinioClient(recordName, filename, cancel, UploadRateLimiter);
  if (!minio) return base::Fail(minio.error());
  auto [s3Client, userTags] = std::move(*minio);

  auto uri = util::ParseURI(storageUri);
  if (!uri) return base::Fail(uri.error());

  return UploadManager->FPutObject(std::move(s3Client), absPath, *uri, sha256, std::move(userTags),
                                   {recordName, filename, storageUri});
}

base::Result<veltora::wukd::v1alpha1::services::ProgressUploadFileResponse>
FileSrv::ProgressUploadFile(
    rpc::CallContext&, const veltora::wukd::v1alpha1::services::ProgressUploadFileRequest& req) {
  auto absPath = getFileAbsPath(req.file());
  if (!absPath) {
    logging::Errorf("Get file abs path failed: %v", absPath.error());
    return base::Fail(errorForClient(pathFailure(absPath.error()), filePathText(req.file())));
  }
  veltora::wukd::v1alpha1::services::ProgressUploadFileResponse resp;
  resp.set_progress_percentage(UploadManager->GetProgress(*absPath));
  resp.set_upload_state(UploadManager->GetUploadState(*absPath));
  return resp;
}

}  // namespace wukd::grpcsvc
