// records_gen: writes COUNT ended uploads into the upload-state store at DIR,
// record by record as a daemon without the upload list's index writes them
// (state, percentage, info and, for one in ten, a failure text), so that the
// daemon that opens the store next indexes them itself.
//
//   records_gen DIR COUNT [--newest-ago SECONDS] [--spacing SECONDS] [--failed]
//               [--put KEY VALUE]...
//
// Upload i (from 0) started (newest-ago + i * spacing) seconds ago and ended
// two seconds later; defaults: 60 and 20 (100,000 uploads span 23 days).
// --failed makes every upload FAILED. Paths: /data/runNNN/cam/frame-NNNNNN.bag.
// --put writes one more record as it is (after the uploads).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/write_batch.h"
#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: records_gen DIR COUNT [--newest-ago SECONDS] [--spacing SECONDS] "
               "[--failed] [--put KEY VALUE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wukd::storage;
  if (argc < 3) return usage();
  std::string dir = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  double newestAgo = 60, spacing = 20;
  bool failedAll = false;
  std::vector<std::pair<std::string, std::string>> extra;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--failed") {
      failedAll = true;
    } else if (a == "--newest-ago" && i + 1 < argc) {
      newestAgo = std::strtod(argv[++i], nullptr);
    } else if (a == "--put" && i + 2 < argc) {
      extra.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (a == "--spacing" && i + 1 < argc) {
      spacing = std::strtod(argv[++i], nullptr);
    } else {
      return usage();
    }
  }
  if (count < 0) return usage();

  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir, &raw);
  if (!s.ok()) {
    std::fprintf(stderr, "records_gen: open %s: %s\n", dir.c_str(), s.ToString().c_str());
    return 1;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  const int64_t now = UnixNano(std::chrono::system_clock::now());
  leveldb::WriteBatch batch;
  for (long i = 0; i < count; ++i) {
    char path[96], record[64], uri[128], name[64];
    std::snprintf(path, sizeof path, "/data/run%03ld/cam/frame-%06ld.bag", i / 1000, i);
    std::snprintf(record, sizeof record, "warehouses/w1/projects/p1/records/r%03ld", i / 1000);
    std::snprintf(name, sizeof name, "cam/frame-%06ld.bag", i);
    std::snprintf(uri, sizeof uri, "storage://bucket-1/runs/run%03ld/%s", i / 1000, name);
    const bool failed = failedAll || i % 10 == 9;
    const int64_t size = 1048576 + i;
    UploadInfoRecord info;
    info.recordName = record;
    info.filename = name;
    info.storageUri = uri;
    info.size = size;
    info.startUnixNano = now - static_cast<int64_t>((newestAgo + spacing * i) * 1e9);
    info.endUnixNano = info.startUnixNano + 2000000000;
    batch.Put(keyUploadState(path), failed ? "FAILED" : "ACTIVE");
    batch.Put(keyUploadInfo(path), EncodeUploadInfo(info));
    if (failed) {
      batch.Put(keyUploadError(path),
                "Put object: SlowDown: Please reduce your request rate. (503)");
    }
    if (i % 1000 == 999) {
      s = db->Write(leveldb::WriteOptions(), &batch);
      batch.Clear();
      if (!s.ok()) break;
    }
  }
  for (const auto& [key, value] : extra) batch.Put(key, value);
  if (s.ok()) s = db->Write(leveldb::WriteOptions(), &batch);
  if (!s.ok()) {
    std::fprintf(stderr, "records_gen: write: %s\n", s.ToString().c_str());
    return 1;
  }
  return 0;
}
