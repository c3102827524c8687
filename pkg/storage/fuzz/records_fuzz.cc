// libFuzzer target for the upload-state values as the upload engine reads
// them back from the store (pkg/storage/records.h): the state name, the
// percentage, the sizes and the completed parts' JSON list.
//
// Input: one mode byte, then the value. With mode bit 2 set the value is read
// as an upload's info record (pkg/storage/upload_info.h), which must read
// back the same once written. Otherwise mode bits 0-1 pick what the value is
// read as: 0 the parts list, 1 a percentage, 2 a size, 3 a state name. Each
// value that reads must write back into a text that reads as the same value
// (and writes the same text again); a list of parts made here from the
// bytes, whatever they hold, must write into a list that reads.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/storage/records.h"
#include "pkg/storage/upload_info.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"

namespace {

using wukd::storage::completedPart;
using wukd::storage::completedParts;
using UploadStateEnum = veltora::wukd::v1alpha1::enums::UploadStateEnum;

void FuzzParts(std::string_view text) {
  auto parts = wukd::storage::ParseParts(text);
  if (parts) {
    std::string json = wukd::storage::EncodeParts(*parts);
    auto again = wukd::storage::ParseParts(json);
    if (!again || *again != *parts) std::abort();
    if (wukd::storage::EncodeParts(*again) != json) std::abort();
  }

  // Parts holding arbitrary bytes (a checksum header the store sent, say):
  // the record must stay a list of as many parts that reads.
  completedParts made;
  for (std::size_t i = 0; i < text.size() && made.size() < 8; i += 24) {
    std::string_view s = text.substr(i, 24);
    completedPart p;
    p.PartNumber = static_cast<int>(static_cast<int8_t>(s[0])) * 1000003;
    p.ETag = std::string(s.substr(0, 12));
    p.ChecksumCRC32 = std::string(s.substr(s.size() / 2));
    p.ChecksumSHA256 = std::string(s);
    made.push_back(std::move(p));
  }
  auto back = wukd::storage::ParseParts(wukd::storage::EncodeParts(made));
  if (!back || back->size() != made.size()) std::abort();
  for (std::size_t i = 0; i < made.size(); ++i) {
    if ((*back)[i].PartNumber != made[i].PartNumber) std::abort();
  }
}

void FuzzPercent(std::string_view text) {
  auto v = wukd::storage::ParsePercent(text);
  if (!v || !std::isfinite(*v)) return;
  std::string written = wukd::storage::PercentText(*v);
  auto again = wukd::storage::ParsePercent(written);
  if (!again || *again != *v) std::abort();
  if (wukd::storage::PercentText(*again) != written) std::abort();
}

void FuzzSize(std::string_view text) {
  auto v = wukd::storage::ParseSize(text);
  if (!v) return;
  std::string written = wukd::storage::SizeText(*v);
  if (wukd::storage::ParseSize(written) != v) std::abort();
}

void FuzzState(std::string_view text) {
  UploadStateEnum::UploadState state;
  if (!UploadStateEnum::UploadState_Parse(std::string(text), &state)) return;
  if (UploadStateEnum::UploadState_Name(state) != text) std::abort();
}

void FuzzInfo(std::string_view text) {
  auto info = wukd::storage::ParseUploadInfo(text);
  std::string written = wukd::storage::EncodeUploadInfo(info);
  if (wukd::storage::ParseUploadInfo(written) != info) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 4) {
    FuzzInfo(value);
    return 0;
  }
  switch (data[0] & 3) {
    case 0:
      FuzzParts(value);
      break;
    case 1:
      FuzzPercent(value);
      break;
    case 2:
      FuzzSize(value);
      break;
    case 3:
      FuzzState(value);
      break;
  }
  return 0;
}
