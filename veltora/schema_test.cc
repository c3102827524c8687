// The encodings the platform and the daemon's clients rely on.
#include <gtest/gtest.h>

#include "veltora/dataplatform/v1alpha1/resources/warehouse.pb.h"
#include "veltora/dataplatform/v1alpha1/services/warehouse.pb.h"
#include "veltora/datastorage/v1alpha1/services/security_token.pb.h"
#include "veltora/wukd/v1alpha1/enums/upload_state.pb.h"
#include "veltora/wukd/v1alpha1/services/file.pb.h"
#include "veltora/wukd/v1alpha1/services/config.pb.h"
#include "veltora/wukd/v1alpha1/services/version.pb.h"

namespace {

using State = veltora::wukd::v1alpha1::enums::UploadStateEnum;

TEST(SchemaTest, GenerateSecurityTokenRequestEncoding) {
  veltora::datastorage::v1alpha1::services::GenerateSecurityTokenRequest req;
  req.mutable_expire_duration()->set_seconds(604800);
  // Field 1 holds a nested Duration of four bytes (0a 04), whose own field 1 (08) is the seconds.
  // 604800 is the varint 80 f5 24, low seven bits first: 0 + 117 * 128 + 36 * 16384.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x04\x08\x80\xf5\x24", 6));
}

TEST(SchemaTest, GetWarehouseRequestEncoding) {
  veltora::dataplatform::v1alpha1::services::GetWarehouseRequest req;
  req.set_name("warehouses/w1");
  // The second byte is the length of the name, 13.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x0d") + "warehouses/w1");
}

TEST(SchemaTest, WarehouseToleratesUnknownAndMissingFields) {
  veltora::dataplatform::v1alpha1::resources::Warehouse w;
  // Field 99 (unknown, length-delimited "xy") and a name.
  std::string wire = std::string("\x9a\x06\x02xy", 5) + std::string("\x0a\x02w1", 4);
  // The unknown field's tag is 99 * 8 + 2 = 794, the varint 9a 06; the parser must step over its
  // two bytes to reach the name.
  ASSERT_TRUE(w.ParseFromString(wire));
  EXPECT_EQ(w.name(), "w1");
  EXPECT_FALSE(w.has_storage());
  // Reading an unset submessage returns its default instance, so the endpoint reads as empty while
  // has_storage() stays false.
  EXPECT_EQ(w.storage().endpoint(), "");
}

TEST(SchemaTest, UploadStateNamesAndNumbers) {
  EXPECT_EQ(State::TRANSMITTING, 20);
  EXPECT_EQ(State::ACTIVE, 40);
  EXPECT_EQ(State::UploadState_Name(State::FAILED), "FAILED");
  State::UploadState s;
  EXPECT_TRUE(State::UploadState_Parse("PENDING", &s));
  EXPECT_EQ(s, State::PENDING);
  // A text that names no enum value makes the parse return false.
  EXPECT_FALSE(State::UploadState_Parse("DONE", &s));
}

TEST(SchemaTest, ServiceMethodOrder) {
  auto* file = veltora::wukd::v1alpha1::services::UploadFileRequest::descriptor()->file();
  auto* svc = file->FindServiceByName("FileService");
  ASSERT_NE(svc, nullptr);
  // Fatal on mismatch, because the lines below index methods 0 and 1.
  ASSERT_EQ(svc->method_count(), 2);
  EXPECT_EQ(svc->method(0)->name(), "UploadFile");
  EXPECT_EQ(svc->method(1)->name(), "ProgressUploadFile");
  EXPECT_EQ(svc->full_name(), "veltora.wukd.v1alpha1.services.FileService");
}

TEST(SchemaTest, EmptyUploadStateIsOmitted) {
  veltora::wukd::v1alpha1::services::ProgressUploadFileResponse r;
  // Fields left at their defaults take no bytes, so an untouched response is an empty string on
  // the wire.
  EXPECT_EQ(r.SerializeAsString(), "");
}

}  // namespace
