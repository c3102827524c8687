// Test fixture for the upload engine: a private store in a temporary
// directory, captured log lines, a fake S3 client and helpers to make files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "pkg/manager/testing/fake_s3_client.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/storage/testing/log_capture.h"
#include "pkg/util/file.h"

namespace wukd::testing {

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wukd-up-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    storage::OpenDBAt(dir_ + "/db/uploader.db");
    ASSERT_TRUE(storage::db().opened());
    manager_ = manager::NewUploadManager(managerOptions());
    logs_.Clear();
    s3_ = std::make_shared<FakeS3Client>();
  }
  void TearDown() override {
    if (manager_) manager_->WaitIdle();
    manager_.reset();    // joins its tasks and its progress consumer
    storage::CloseDB();  // releases the store before its files go
    std::filesystem::remove_all(dir_);
  }
  virtual manager::ManagerOptions managerOptions() { return {}; }

  // A file of `size` pseudo-random bytes; returns its path.
  std::string makeFile(const std::string& name, int64_t size, unsigned seed = 1) {
    std::string path = dir_ + "/" + name;
    std::string data(static_cast<size_t>(size), '\0');
    std::mt19937 rng(seed);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string shaOf(const std::string& path) {
    auto r = util::CalSha256AndSize(path);
    return r ? r->first : "";
  }
  static std::optional<std::string> record(const std::string& key) {
    auto v = storage::db().Get(key);
    if (!v) return std::nullopt;
    return *v;
  }

  std::string dir_;
  LogCapture logs_;
  std::shared_ptr<manager::UploadManager> manager_;
  std::shared_ptr<FakeS3Client> s3_;
};

}  // namespace wukd::testing
