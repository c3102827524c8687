// libFuzzer target for the gRPC-Web client's reading of a platform answer
// (rpcclient::wire::DecodeUnaryResponse): the HTTP status, the Grpc-Encoding,
// Grpc-Status, Grpc-Message and Grpc-Status-Details-Bin fields, the frames of
// the body, the trailer block's lines and gzip-compressed frames.
//
// Input: one mode byte, then header lines ("Name: value" separated by line
// feeds) up to a NUL byte, then the body. Mode bits 0-1 pick the HTTP status
// (200, 200, 401, 503) and bit 2 how the body is read:
//   0  a list of frames, each a flag byte, a 2-byte big-endian length and the
//      content (the last one takes what is left). The response is decoded as
//      sent and again with every frame gzip-compressed under "Grpc-Encoding:
//      gzip"; the two answers must agree: the same status, error text and
//      message. A response with a frame flag other than 0x00 or a trailer
//      flag without bit 0, or whose headers name an encoding, is only decoded
//      as sent.
//   1  the bytes as the body, unchanged.
// Either way the body is also read as a stream (rpcclient::wire::FrameReader)
// whole and in pieces of 1 to 8 bytes (mode bits 3-5 pick the size): the two
// readings must give the same messages and the same status.
// The message type is google.rpc.Status, whose parse reaches nested messages
// (its details are Any values).
#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/rpc/status.pb.h"
#include "lib/base/ascii.h"
#include "lib/rpcclient/wire.h"

namespace {

using rpcclient::wire::Response;

struct Frame {
  uint8_t flag;
  std::string content;
};

std::string EncodeFrame(uint8_t flag, std::string_view content) {
  std::string out(1, static_cast<char>(flag));
  uint32_t n = static_cast<uint32_t>(content.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out.append(content);
}

std::string Gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

http::Headers ParseHeaders(std::string_view block) {
  http::Headers out;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    out.Add(std::string(line.substr(0, colon)), std::string(value));
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Frame> ParseFrames(std::string_view in) {
  std::vector<Frame> out;
  while (!in.empty()) {
    uint8_t flag = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    std::size_t n = in.size() < 2 ? in.size()
                                  : (static_cast<std::size_t>(static_cast<uint8_t>(in[0])) << 8) |
                                        static_cast<uint8_t>(in[1]);
    in.remove_prefix(in.size() < 2 ? 0 : 2);
    n = std::min(n, in.size());
    out.push_back({flag, std::string(in.substr(0, n))});
    in.remove_prefix(n);
  }
  return out;
}

// What a decode gave, in a form two decodes can be compared by.
struct Outcome {
  bool ok;
  std::optional<base::Code> code;
  std::string text;
  std::string message;  // the decoded message, serialized again

  bool operator==(const Outcome&) const = default;
};

Outcome Decode(const Response& r) {
  google::rpc::Status message;
  auto st = rpcclient::wire::DecodeUnaryResponse(r, &message);
  Outcome out{st.has_value(), std::nullopt, "", ""};
  if (!st) {
    out.code = st.error().code();
    out.text = st.error().text();
    // Every failure is a call error with a gRPC code, never a bare text.
    if (!out.code) std::abort();
  } else {
    out.message = message.SerializeAsString();
  }
  return out;
}

// What a stream reading gave: its messages and its status.
struct StreamOutcome {
  std::vector<std::string> messages;
  bool ok;
  std::string text;

  bool operator==(const StreamOutcome&) const = default;
};

StreamOutcome ReadStream(const Response& r, std::size_t step) {
  rpcclient::wire::FrameReader reader;
  StreamOutcome out{{}, true, ""};
  base::Status st = reader.Start(r);
  for (std::size_t at = 0; st && at < r.body.size(); at += step) {
    st = reader.Feed(std::string_view(r.body).substr(at, step), [&](std::string_view m) {
      out.messages.emplace_back(m);
      return base::Status();
    });
  }
  if (st) st = reader.Finish(r.headers);
  out.ok = st.has_value();
  if (!st) out.text = st.error().text();
  return out;
}

void CheckStreamInPieces(const Response& r, uint8_t mode) {
  const std::size_t step = 1 + ((mode >> 3) & 7);
  if (ReadStream(r, step) != ReadStream(r, r.body.size() + 1)) std::abort();
}

bool NamesEncoding(const Response& r) { return r.headers.Get("grpc-encoding").has_value(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Messages with invalid UTF-8 in string fields are expected here; the
  // library's complaints about them would only slow the run down.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t nul = rest.find('\0');
  std::string_view header_block = rest.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  static constexpr long kStatuses[] = {200, 200, 401, 503};
  Response r;
  r.status = kStatuses[mode & 3];
  r.reason = r.status == 200 ? "OK" : "";
  r.headers = ParseHeaders(header_block);

  if (mode & 4) {
    r.body = std::string(body);
    (void)Decode(r);
    CheckStreamInPieces(r, mode);
    return 0;
  }

  std::vector<Frame> frames = ParseFrames(body);
  bool comparable = !NamesEncoding(r);
  for (const Frame& f : frames) {
    r.body += EncodeFrame(f.flag, f.content);
    comparable = comparable && (f.flag & 1) == 0 && (f.flag == 0 || (f.flag & 0x80) != 0);
  }
  Outcome plain = Decode(r);
  CheckStreamInPieces(r, mode);
  if (!comparable) return 0;

  Response gz = r;
  gz.body.clear();
  for (const Frame& f : frames) gz.body += EncodeFrame(f.flag | 1, Gzip(f.content));
  gz.headers.Add("Grpc-Encoding", "gzip");
  if (Decode(gz) != plain) std::abort();
  return 0;
}
