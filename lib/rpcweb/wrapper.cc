#include "lib/rpcweb/wrapper.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/base64.h"
#include "lib/base/format.h"
#include "lib/rpc/frame.h"
#include "lib/rpc/wire.h"

namespace rpcweb {
namespace {

constexpr std::string_view kGrpc = "application/grpc";
constexpr std::string_view kGrpcWeb = "application/grpc-web";
constexpr std::string_view kGrpcWebText = "application/grpc-web-text";

// `s` with the first `from` replaced by `to`.
std::string ReplaceFirst(std::string_view s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  out.append(to).append(s.substr(at + from.size()));
  return out;
}

// The trailer frame: flag 0x80, length, "name: value\r\n" lines sorted by name.
std::string TrailerFrame(const http::Headers& trailers) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& t : trailers.list()) lines.emplace_back(base::AsciiLower(t.name), t.value);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string block;
  for (const auto& [name, value] : lines)
    block.append(name).append(": ").append(value).append("\r\n");
  return rpc::EncodeFrame(rpc::kFrameTrailer, block);
}

// Each length-prefixed frame of a gRPC body as its own padded base64 chunk;
// bytes that do not form a whole frame make one last chunk.
std::string EncodeTextChunks(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    size_t n = body.size();
    if (auto header = rpc::ReadFrameHeader(body)) {
      n = static_cast<size_t>(
          std::min<uint64_t>(uint64_t{rpc::kFrameHeaderSize} + header->length, body.size()));
    }
    out += base::EncodeBase64(body.substr(0, n));
    body.remove_prefix(n);
  }
  return out;
}

// The body of a streaming answer as gRPC-Web writes it: binary frames as
// they are, or each write as its own padded base64 chunk.
class WebBodyWriter : public http::BodyWriter {
 public:
  WebBodyWriter(http::BodyWriter& out, bool text) : out_(out), text_(text) {}
  bool Write(std::string bytes) override {
    return out_.Write(text_ ? EncodeTextChunks(bytes) : std::move(bytes));
  }
  const base::Context::Ptr& done() const override { return out_.done(); }

 private:
  http::BodyWriter& out_;
  bool text_;
};

// The gRPC-Web form of a gRPC answer.
http::Response ToGrpcWeb(http::Response grpc, std::string_view web_type, bool text) {
  http::Response out;
  out.status = grpc.status;
  // The CORS layer writes first; no origin is ever allowed, so this is all.
  out.headers.Add("Vary", "Origin");
  for (const auto& h : grpc.headers.list()) {
    std::string name = CanonicalHeaderName(h.name);
    if (name == "Trailer") continue;
    std::string value = h.value;
    if (name == "Content-Type") value = ReplaceFirst(value, kGrpc, web_type);
    out.headers.Add(std::move(name), std::move(value));
  }
  std::string exposed;
  for (const auto& h : out.headers.list()) exposed.append(h.name).append(", ");
  exposed.append("grpc-status, grpc-message");
  out.headers.Add("Access-Control-Expose-Headers", std::move(exposed));

  if (grpc.status != 200) {
    // A refusal from the gRPC handler (plain text): passed on as it is.
    out.body = std::move(grpc.body);
    return out;
  }
  if (grpc.stream) {
    // Frames go out as the handler writes them, each write its own chunk in
    // the text form; the status follows as the trailer frame.
    out.body = text ? EncodeTextChunks(grpc.body) : std::move(grpc.body);
    out.stream = [inner = std::move(grpc.stream), text](http::BodyWriter& body) -> http::Headers {
      WebBodyWriter web(body, text);
      http::Headers trailers = inner(web);
      std::string frame = TrailerFrame(trailers);
      body.Write(text ? base::EncodeBase64(frame) : std::move(frame));
      return {};
    };
    return out;
  }
  std::string trailer = TrailerFrame(grpc.trailers);
  if (text) {
    out.body = EncodeTextChunks(grpc.body) + base::EncodeBase64(trailer);
  } else {
    out.body = std::move(grpc.body);
    out.body += trailer;
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':') return std::string(name);  // left as it is
    c = upper ? base::AsciiUpper(c) : base::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

bool IsGrpcWebRequest(const http::Request& req) {
  return req.method == "POST" && req.headers.Get("content-type").value_or("").starts_with(kGrpcWeb);
}

http::Handler WrapServer(http::Handler grpc) {
  return [grpc = std::move(grpc)](http::Request& req) -> http::Response {
    if (!IsGrpcWebRequest(req)) return grpc(req);
    std::string content_type(*req.headers.Get("content-type"));
    bool text = content_type.starts_with(kGrpcWebText);
    std::string grpc_type = ReplaceFirst(content_type, text ? kGrpcWebText : kGrpcWeb, kGrpc);
    std::string_view web_type = text ? kGrpcWebText : kGrpcWeb;

    req.proto_major = 2;
    req.proto_minor = 0;
    req.headers.Remove("content-length");
    req.headers.Set("content-type", grpc_type);
    if (text) {
      auto body = base::DecodeBase64(req.body, base::Base64Form::kPaddedChunks);
      if (!body) {
        // The request never reaches the server: answer its status here.
        http::Response bad;
        bad.headers.Add("content-type", grpc_type);
        bad.trailers.Add("grpc-status", std::to_string(static_cast<int>(base::Code::kInternal)));
        bad.trailers.Add("grpc-message",
                         rpc::EncodeGrpcMessage(base::Sprintf(
                             "grpc: error decoding base64 request body: %v", body.error())));
        return ToGrpcWeb(std::move(bad), web_type, text);
      }
      req.body = std::move(*body);
    }
    return ToGrpcWeb(grpc(req), web_type, text);
  };
}

}  // namespace rpcweb
