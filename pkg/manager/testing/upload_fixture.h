// Test fixture for the upload engine: a store of its own in a temporary
// directory, a progress queue and table of its own, captured log lines, a
// fake S3 client and helpers to make files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "lib/testutil/files.h"
#include "lib/testutil/log_capture.h"
#include "lib/testutil/temp_dir.h"
#include "pkg/manager/testing/fake_s3_client.h"
#include "pkg/manager/upload.h"
#include "pkg/storage/leveldb.h"
#include "pkg/storage/records.h"
#include "pkg/util/file.h"

namespace wukd::testing {

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_->OpenAt(dir_ + "/db/uploader.db");
    ASSERT_TRUE(db_->opened());
    manager_ = newManager();
    logs_.Clear();
    s3_ = std::make_shared<FakeS3Client>();
  }
  void TearDown() override {
    if (manager_) manager_->WaitIdle();
    manager_.reset();  // joins its tasks and its progress consumer
    db_->Close();      // releases the store before its files go (with tmp_)
  }
  virtual manager::ManagerOptions managerOptions() { return {}; }
  // A manager on the fixture's store and progress, as each start of the
  // daemon makes one.
  std::shared_ptr<manager::UploadManager> newManager() {
    return manager::NewUploadManager(db_, progress_, managerOptions());
  }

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
    return testutil::ReadFile(path).value_or("");
  }
  static std::string shaOf(const std::string& path) {
    auto r = util::CalSha256AndSize(path);
    return r ? r->first : "";
  }
  std::optional<std::string> record(const std::string& key) const {
    auto v = db_->Get(key);
    if (!v) return std::nullopt;
    return *v;
  }

  testutil::TempDir tmp_{"wukd-up-"};
  const std::string dir_ = tmp_.path();
  testutil::LogCapture logs_;
  std::shared_ptr<storage::DB> db_ = std::make_shared<storage::DB>();
  std::shared_ptr<manager::UploadProgress> progress_ = std::make_shared<manager::UploadProgress>();
  std::shared_ptr<manager::UploadManager> manager_;
  std::shared_ptr<FakeS3Client> s3_;
};

}  // namespace wukd::testing
