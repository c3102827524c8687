// AWS Signature Version 4 for request headers: canonical request, string to
// sign, signature and the Authorization header value.
//
//   s3::SigningRequest req{.method = "PUT", .path = "/bucket/key", .headers = {...},
//                          .payload_hash = "UNSIGNED-PAYLOAD"};
//   s3::Signature sig = s3::SignV4(req, id, secret, "us-east-1", "s3", "20240101T000000Z");
//   headers.Add("Authorization", sig.authorization);
//
// The caller puts every header it wants signed (host, x-amz-date,
// x-amz-content-sha256, ...) into `headers`; all of them are signed. Pure
// functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/headers.h"

namespace s3 {

// Query parameters: raw (unencoded) names and values, in order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct SigningRequest {
  std::string method;
  std::string path;  // as sent: already percent-encoded, starting with "/"
  QueryParams query;
  http::Headers headers;
  std::string payload_hash;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // lower-case hex
  std::string authorization;  // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
};

// amz_date is the request time as "YYYYMMDDTHHMMSSZ" (also sent as x-amz-date).
Signature SignV4(const SigningRequest& request, const std::string& access_key_id,
                 const std::string& secret_access_key, const std::string& region,
                 const std::string& service, const std::string& amz_date);

// "YYYYMMDDTHHMMSSZ" of a time point, in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace s3
