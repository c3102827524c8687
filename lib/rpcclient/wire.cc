#include "lib/rpcclient/wire.h"

#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "google/rpc/status.pb.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/percent.h"
#include "lib/rpcclient/client.h"

namespace rpcclient::wire {
namespace {

constexpr int kInternal = 13;
constexpr int kInvalidArgument = 3;
constexpr int kUnknown = 2;
constexpr int kUnimplemented = 12;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const std::string* find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The header lines of a trailer frame ("name: value\r\n" each).
HeaderList parseTrailer(std::string_view block) {
  HeaderList out;
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(trim(line.substr(0, colon))),
                     std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

base::Error protocolError(int code, std::string_view what) {
  return StatusError(code, base::Sprintf("gRPC protocol error: %s", what));
}

bool gunzip(std::string_view in, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return false;
    }
    out->append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      // Input ended before the gzip stream did.
      inflateEnd(&zs);
      return false;
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return true;
}

// The call status of a response whose status fields are `fields`, or nullopt
// when they carry no Grpc-Status.
std::optional<base::Status> statusFrom(const HeaderList& fields) {
  const std::string* status = find(fields, "Grpc-Status");
  if (status == nullptr) return std::nullopt;
  int code = 0;
  auto [ptr, ec] = std::from_chars(status->data(), status->data() + status->size(), code);
  if (status->empty() || ec != std::errc() || ptr != status->data() + status->size() || code < 0) {
    return base::Status(std::unexpected(protocolError(kInternal, "invalid Grpc-Status")));
  }
  std::string message;
  if (const std::string* m = find(fields, "Grpc-Message")) message = base::PercentDecode(*m);
  if (const std::string* d = find(fields, "Grpc-Status-Details-Bin")) {
    auto raw = base::DecodeBase64(
        *d, d->size() % 4 == 0 ? base::Base64Form::kPadded : base::Base64Form::kUnpadded);
    google::rpc::Status details;
    // A detail that decodes takes the place of the code and message; it never
    // turns a failed call into a successful one.
    if (raw && details.ParseFromString(*raw) && details.code() != 0) {
      code = details.code();
      message = details.message();
    }
  }
  if (code == 0) return base::Status();
  return base::Status(std::unexpected(StatusError(code, message)));
}

}  // namespace

std::string EncodeFrame(std::string_view message) {
  std::string out;
  out.reserve(5 + message.size());
  uint32_t n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}


base::Status DecodeUnaryResponse(const Response& response, google::protobuf::Message* message) {
  if (response.status != 200) {
    std::string line = std::to_string(response.status);
    if (!response.reason.empty()) line += " " + response.reason;
    return std::unexpected(
        StatusError(CodeForHTTPStatus(response.status), base::Sprintf("HTTP status %v", line)));
  }

  const std::string* encoding = find(response.headers, "Grpc-Encoding");
  bool gzip = false;
  if (encoding != nullptr && !encoding->empty() && !equalFold(*encoding, "identity")) {
    if (!equalFold(*encoding, "gzip")) {
      return std::unexpected(protocolError(kInternal, "unsupported response encoding"));
    }
    gzip = true;
  }

  std::string_view body = response.body;
  std::optional<std::string> payload;  // the one data frame's message
  std::optional<HeaderList> trailer;
  while (!body.empty() && !trailer) {
    if (body.size() < 5)
      return std::unexpected(protocolError(kInvalidArgument, "truncated frame prefix"));
    uint8_t flag = static_cast<uint8_t>(body[0]);
    uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 24) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 8) |
                      static_cast<uint32_t>(static_cast<uint8_t>(body[4]));
    body.remove_prefix(5);
    bool is_trailer = (flag & 0x80) != 0;
    if (!is_trailer && flag != 0x00 && flag != 0x01) {
      return std::unexpected(
          protocolError(kInternal, base::Sprintf("invalid frame flags %d", flag)));
    }
    if (!is_trailer && payload) {
      return std::unexpected(StatusError(kUnknown, "unary stream has multiple messages"));
    }
    if (body.size() < length)
      return std::unexpected(protocolError(kInvalidArgument, "truncated frame"));
    std::string content(body.substr(0, length));
    body.remove_prefix(length);

    // Bit 0: compressed with the response's encoding (the trailer frame too).
    if (flag & 0x01) {
      if (!gzip) {
        return std::unexpected(
            protocolError(kInvalidArgument, "compressed frame without a response encoding"));
      }
      std::string plain;
      if (!gunzip(content, &plain)) {
        return std::unexpected(
            protocolError(kInvalidArgument, "frame does not decompress as gzip"));
      }
      content = std::move(plain);
    }
    if (is_trailer) {
      trailer = parseTrailer(content);
    } else {
      payload = std::move(content);
    }
  }

  std::optional<base::Status> status;
  if (trailer) status = statusFrom(*trailer);
  if (!status) status = statusFrom(response.headers);  // a headers-only answer
  if (!status) return std::unexpected(protocolError(kInternal, "no Grpc-Status trailer"));
  if (!*status) return *status;

  if (!payload)
    return std::unexpected(StatusError(kUnimplemented, "unary response has zero messages"));
  if (!message->ParseFromString(*payload)) {
    return std::unexpected(
        protocolError(kInvalidArgument, base::Sprintf("cannot decode %s", message->GetTypeName())));
  }
  return {};
}

}  // namespace rpcclient::wire
