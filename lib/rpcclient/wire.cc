/*
 * Turns a gRPC-Web response into messages and one call status. Start judges the HTTP status and
 * notes whether compressed frames are allowed, Feed cuts the buffered body into frames, and Finish
 * derives the status from the trailer or, failing that, the response headers. They must run in
 * that order, stopping at the first error, because Feed relies on the encoding found by Start and
 * Finish on the bytes and trailer left by Feed. DecodeUnaryResponse drives the same reader over a
 * whole body and adds the rule of exactly one message.
 */
#include "lib/rpcclient/wire.h"

#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "google/rpc/status.pb.h"
#include "lib/base/ascii.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/percent.h"
#include "lib/rpc/frame.h"
#include "lib/rpcclient/client.h"

namespace rpcclient::wire {
namespace {

using base::Code;

// Carriage returns are cut at the back only, which removes the CR that is left once a trailer line
// has been split at its LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The header lines of a trailer frame ("name: value\r\n" each).
http::Headers parseTrailer(std::string_view block) {
  http::Headers out;
  while (!block.empty()) {
    size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // Advancing the block before the colon check lets the skip below move on to the next line
    // instead of looping on the same one.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    // Only the first colon separates, so a value may contain colons itself. "grpc-status: 0\r"
    // gives the name "grpc-status" and the value "0".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.Add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

base::Error protocolError(Code code, std::string_view what) {
  return StatusError(code, base::Sprintf("gRPC protocol error: %s", what));
}

bool gunzip(std::string_view in, std::string* out) {
  z_stream zs{};
  // A window of 15 plus 16 makes zlib accept the gzip format only, not a raw or zlib-wrapped
  // stream.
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
    // A full output buffer is no sign of truncation, since inflate may still hold output; the loop
    // then runs again. With no input left and nothing more to write, inflate returns Z_BUF_ERROR,
    // which fails above, as empty input does.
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
std::optional<base::Status> statusFrom(const http::Headers& fields) {
  auto status = fields.Get("Grpc-Status");
  if (!status) return std::nullopt;
  int code = 0;
  auto [ptr, ec] = std::from_chars(status->data(), status->data() + status->size(), code);
  // The whole value must be a non-negative number that fits an int: "abc", "5x", "-1" and an
  // overflowing number all fail here instead of passing as some code.
  if (status->empty() || ec != std::errc() || ptr != status->data() + status->size() || code < 0) {
    return base::Status(std::unexpected(protocolError(Code::kInternal, "invalid Grpc-Status")));
  }
  std::string message;
  if (auto m = fields.Get("Grpc-Message")) message = base::PercentDecode(*m);
  if (auto d = fields.Get("Grpc-Status-Details-Bin")) {
    // The form is chosen by length, as the field may come with or without padding: the 12
    // characters "CAcSBGRlbnk=" are read as padded, the 11 of "CAcSBGRlbnk" as unpadded. A length
    // divisible by 4 without any "=" reads the same either way.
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
  return base::Status(std::unexpected(StatusError(static_cast<Code>(code), message)));
}

}  // namespace

base::Status FrameReader::Start(const Response& head) {
  // This comes before any gRPC field is looked at, so a 500 response with "grpc-status: 0" is
  // still a failure.
  if (head.status != 200) {
    std::string line = std::to_string(head.status);
    if (!head.reason.empty()) line += " " + head.reason;
    return std::unexpected(
        StatusError(CodeForHTTPStatus(head.status), base::Sprintf("HTTP status %v", line)));
  }
  auto encoding = head.headers.Get("Grpc-Encoding");
  if (encoding && !encoding->empty() && !base::EqualFold(*encoding, "identity")) {
    if (!base::EqualFold(*encoding, "gzip")) {
      return std::unexpected(protocolError(Code::kInternal, "unsupported response encoding"));
    }
    gzip_ = true;
  }
  return {};
}

base::Status FrameReader::Feed(std::string_view data, const OnMessage& on_message) {
  if (trailer_) return {};  // what follows the trailer is not part of the call
  // A frame may be split anywhere, even inside its prefix, so new bytes join the unread rest
  // before parsing.
  pending_.append(data);
  size_t used = 0;
  base::Status result;
  while (!trailer_) {
    std::string_view rest = std::string_view(pending_).substr(used);
    auto header = rpc::ReadFrameHeader(rest);
    if (!header) break;
    uint8_t flag = header->flags;
    bool is_trailer = (flag & rpc::kFrameTrailer) != 0;
    if (!is_trailer && flag != 0 && flag != rpc::kFrameCompressed) {
      result = std::unexpected(
          protocolError(Code::kInternal, base::Sprintf("invalid frame flags %d", flag)));
      break;
    }
    // Subtracting the prefix size, rather than adding it to the length, keeps a huge announced
    // length from overflowing the comparison.
    if (rest.size() - rpc::kFrameHeaderSize < header->length) break;  // not complete yet
    // This view points into pending_, or into plain after decompression, so on_message must copy
    // whatever it wants to keep beyond its return.
    std::string_view content = rest.substr(rpc::kFrameHeaderSize, header->length);
    used += rpc::kFrameHeaderSize + header->length;

    // Bit 0: compressed with the response's encoding (the trailer frame too).
    std::string plain;
    if (flag & rpc::kFrameCompressed) {
      if (!gzip_) {
        result = std::unexpected(
            protocolError(Code::kInvalidArgument, "compressed frame without a response encoding"));
        break;
      }
      if (!gunzip(content, &plain)) {
        result = std::unexpected(
            protocolError(Code::kInvalidArgument, "frame does not decompress as gzip"));
        break;
      }
      content = plain;
    }
    if (is_trailer) {
      trailer_ = parseTrailer(content);
    } else if (result = on_message(content); !result) {
      break;
    }
  }
  // Erased once after the loop, because the views above point into this buffer and removing each
  // frame separately would shift the rest every time.
  pending_.erase(0, used);
  return result;
}

base::Status FrameReader::Finish(const http::Headers& headers) const {
  // Bytes behind the trailer may still be in pending_ when they came in the same piece; they do
  // not count as a cut-off frame.
  if (!trailer_ && !pending_.empty()) {
    return std::unexpected(protocolError(
        Code::kInvalidArgument,
        pending_.size() < rpc::kFrameHeaderSize ? "truncated frame prefix" : "truncated frame"));
  }
  std::optional<base::Status> status;
  if (trailer_) status = statusFrom(*trailer_);
  if (!status) status = statusFrom(headers);  // a headers-only answer
  if (!status) return std::unexpected(protocolError(Code::kInternal, "no Grpc-Status trailer"));
  return *status;
}

base::Status DecodeUnaryResponse(const Response& response, google::protobuf::Message* message) {
  FrameReader reader;
  if (auto st = reader.Start(response); !st) return st;
  std::optional<std::string> payload;  // the one data frame's message
  auto st = reader.Feed(response.body, [&](std::string_view m) -> base::Status {
    if (payload) {
      return std::unexpected(StatusError(Code::kUnknown, "unary stream has multiple messages"));
    }
    payload = std::string(m);
    return {};
  });
  if (!st) return st;
  // The status is checked before the payload, so a failed call without a message reports its own
  // code and not "zero messages".
  if (st = reader.Finish(response.headers); !st) return st;

  // An empty data frame sets payload to an empty string and counts as a message; only the absence
  // of a data frame ends here.
  if (!payload)
    return std::unexpected(StatusError(Code::kUnimplemented, "unary response has zero messages"));
  if (!message->ParseFromString(*payload)) {
    return std::unexpected(protocolError(
        Code::kInvalidArgument, base::Sprintf("cannot decode %s", message->GetTypeName())));
  }
  return {};
}

}  // namespace rpcclient::wire
