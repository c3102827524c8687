/*
 * Turns the raw parts of a gRPC request into typed values and turns a handler's error back into
 * what the trailers carry. On the way in, the timeout, the metadata and the first frame are each
 * parsed separately, and malformed input comes back as an error instead of a partial result. On
 * the way out, StatusFromError picks the code and text, and EncodeGrpcMessage makes such a text
 * fit for a header. The functions share no state, but a Frame borrows its bytes from the body it
 * was read from.
 */
#include "lib/rpc/wire.h"

#include <algorithm>
#include <limits>

#include "lib/base/ascii.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/base/percent.h"
#include "lib/base/utf8.h"

namespace rpc {

// The last character selects the unit and the rest is read as a decimal count: "2M" gives 2 times
// 60,000,000,000 ns.
base::Result<std::chrono::nanoseconds> ParseTimeout(std::string_view s) {
  if (s.size() < 2)
    return base::Fail(base::Errorf("transport: timeout string is too short: %q", s));
  // Nine characters are eight digits and the unit. This bound is what keeps the digit loop below
  // from overflowing.
  if (s.size() > 9) return base::Fail(base::Errorf("transport: timeout string is too long: %q", s));
  int64_t unit_ns;
  switch (s.back()) {
    case 'H':
      unit_ns = 3600LL * 1000 * 1000 * 1000;
      break;
    case 'M':
      unit_ns = 60LL * 1000 * 1000 * 1000;
      break;
    case 'S':
      unit_ns = 1000LL * 1000 * 1000;
      break;
    case 'm':
      unit_ns = 1000LL * 1000;
      break;
    case 'u':
      unit_ns = 1000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return base::Fail(base::Errorf("transport: timeout unit is not recognized: %q", s));
  }
  int64_t value = 0;
  for (char c : s.substr(0, s.size() - 1)) {
    if (c < '0' || c > '9') {
      return base::Fail(base::Errorf("transport: timeout value is not a number: %q", s));
    }
    value = value * 10 + (c - '0');  // at most 8 digits: no overflow
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Compared by division because the product itself could overflow. For hours the quotient is
  // 2562047, so "2562048H" is clamped; eight digits of minutes come to about 6e18 ns and still
  // fit.
  if (value > kMax / unit_ns) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(value * unit_ns);
}

namespace {

// Headers that belong to HTTP or to the gRPC protocol rather than to the
// application.
bool IsReserved(std::string_view name) {
  // Compares with lower-case names, so callers have to lower-case first. Of the pseudo-headers,
  // :authority alone gets through.
  if (!name.empty() && name[0] == ':') return name != ":authority";
  return name == "content-type" || name == "grpc-message-type" || name == "grpc-encoding" ||
         name == "grpc-message" || name == "grpc-status" || name == "grpc-timeout" ||
         name == "grpc-status-details-bin" || name == "te" || name == "connection" ||
         name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "http2-settings" || name == "host" ||
         name == "content-length";
}

}  // namespace

base::Result<Metadata> MetadataFromHeaders(const http::Headers& headers) {
  Metadata md;
  // The loop below skips content-type as reserved, so it is copied here to stay visible to
  // handlers.
  if (auto ct = headers.Get("content-type")) md.emplace("content-type", std::string(*ct));
  // Host stands in for :authority when the request has none; otherwise the loop copies the real
  // one.
  if (auto host = headers.Get("host"); host && !headers.Get(":authority")) {
    md.emplace(":authority", std::string(*host));
  }
  for (const auto& h : headers.list()) {
    std::string name = base::AsciiLower(h.name);
    if (IsReserved(name)) continue;
    if (!name.ends_with("-bin")) {
      md.emplace(name, h.value);
      continue;
    }
    // One header may carry several binary values: "YQ==,Yg" yields two entries, "a" and "b". A
    // single bad part fails the whole conversion.
    std::string_view rest = h.value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      // A length that is a multiple of four is either padded or needs no padding; any other length
      // must have had its padding left off.
      auto decoded = base::DecodeBase64(
          part, part.size() % 4 == 0 ? base::Base64Form::kPadded : base::Base64Form::kUnpadded);
      if (!decoded) {
        return base::Fail(base::Errorf("malformed binary metadata %q in header %q: %v", h.value,
                                       name, decoded.error()));
      }
      md.emplace(name, std::move(*decoded));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return md;
}

// The returned message is a view into `body`, which has to outlive it. Bytes after the first frame
// are ignored.
base::Result<Frame> ReadFirstFrame(std::string_view body, size_t max_size) {
  if (body.empty()) {
    return base::Fail(base::Error::Status(base::Code::kInternal, "grpc: no request message"));
  }
  auto header = ReadFrameHeader(body);
  if (!header) {
    return base::Fail(base::Error::Status(base::Code::kInternal,
                                          "grpc: request frame truncated: unexpected EOF"));
  }
  // Checked before completeness, so a frame that announces too much is reported as too large even
  // when its bytes are not all there.
  if (header->length > max_size) {
    return base::Fail(
        base::Error::Status(base::Code::kResourceExhausted,
                            base::Sprintf("grpc: received message larger than max (%d vs. %d)",
                                          header->length, max_size)));
  }
  // The subtraction relies on the header read having already failed for a body shorter than a
  // header; otherwise it would wrap around.
  if (body.size() - kFrameHeaderSize < header->length) {
    return base::Fail(base::Error::Status(base::Code::kInternal,
                                          "grpc: request frame truncated: unexpected EOF"));
  }
  return Frame{header->flags, body.substr(kFrameHeaderSize, header->length)};
}

std::string EncodeGrpcMessage(std::string_view message) {
  auto keep = [](unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '%'; };
  std::string out = base::PercentEncode(message, keep);
  if (out.size() <= kMaxGrpcMessageBytes) return out;
  static constexpr std::string_view kEllipsis = "%E2%80%A6";
  // The encoded ellipsis takes 9 bytes, which leaves 6144 - 9 = 6135 for the text.
  size_t room = kMaxGrpcMessageBytes - kEllipsis.size();
  size_t used = 0, end = 0;
  while (end < message.size()) {
    uint32_t rune;
    // At least one byte is consumed per round, so the loop advances even if the decoder reports a
    // length of 0.
    size_t n = std::max<size_t>(1, base::DecodeRune(message, end, rune));
    size_t cost = 0;
    for (size_t i = end; i < end + n; ++i) cost += keep(message[i]) ? 1 : 3;
    // A character goes in whole or not at all: "é" is two bytes and costs 6, so with 5 left the
    // cut falls before it.
    if (used + cost > room) break;
    used += cost;
    end += n;
  }
  return base::PercentEncode(message.substr(0, end), keep) + std::string(kEllipsis);
}

CallStatus StatusFromError(const base::Error& err) {
  // An explicit code wins over the context kind, so an error made as a status keeps its own code.
  if (auto code = err.code()) return {*code, err.text()};
  switch (err.context_kind()) {
    case base::ContextKind::kDeadlineExceeded:
      return {base::Code::kDeadlineExceeded, err.text()};
    case base::ContextKind::kCanceled:
      return {base::Code::kCanceled, err.text()};
    case base::ContextKind::kNone:
      break;
  }
  return {base::Code::kUnknown, err.text()};
}

bool IsGrpcContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (ct == kBase) return true;
  if (!ct.starts_with(kBase)) return false;
  // Indexing is in range: `ct` starts with the base but is not equal to it, so it is at least one
  // character longer.
  char next = ct[kBase.size()];
  return next == '+' || next == ';';
}

}  // namespace rpc
