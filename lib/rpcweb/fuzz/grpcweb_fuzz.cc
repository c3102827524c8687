// libFuzzer target for the gRPC-Web request path as it meets outside bytes:
// the wrapper's content-type rewriting and base64 text bodies, then the gRPC
// core's header checks (grpc-timeout, metadata with "-bin" values), method
// lookup, frame reading and message parsing, through the logging and
// recovery interceptors to a small echo service, and back out as gRPC-Web.
// Besides the sanitizers it checks what the wrapper promises: a text answer
// decodes as padded base64 chunks, and every answer of the gRPC core is a
// run of whole frames ending in the trailer frame.
//
// Input: one mode byte, then up to four fields separated by NUL bytes: the
// content-type suffix, the path (one byte picks a known one), header lines
// ("name: value" separated by line feeds) and the body. Mode bits: 0 text
// form, 1 the body field is the message and gets framed (and encoded) here,
// 2 the request came over HTTP/2, 3-4 the content-type form, 5 the letter
// case of the content-type header's name.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/base64.h"
#include "lib/log/log.h"
#include "lib/rpc/logging_interceptor.h"
#include "lib/rpc/recovery_interceptor.h"
#include "lib/rpc/server.h"
#include "lib/rpc/testdata/echo.pb.h"
#include "lib/rpc/wire.h"
#include "lib/rpcweb/dispatcher.h"
#include "lib/rpcweb/wrapper.h"

namespace {

class Discard : public logging::Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

struct Stack {
  logging::Logger logger;
  std::unique_ptr<rpc::Server> server;
  http::Handler handler;
};

Stack& TheStack() {
  static Stack* s = [] {
    // Messages with invalid UTF-8 in string fields are expected here; the
    // library's complaints about them would only slow the run down.
    google::protobuf::SetLogHandler(nullptr);
    auto* st = new Stack;
    st->logger.SetOutput(std::make_shared<Discard>());
    st->logger.SetLevel(logging::Level::kDebug);
    rpc::ServerOptions opts;
    opts.unary_interceptors = {rpc::UnaryLoggingInterceptor(st->logger),
                               rpc::UnaryRecoveryInterceptor([](const rpc::Panic& p) {
                                 return base::Error::Status(base::Code::kUnknown, p.value);
                               })};
    opts.max_receive_message_size = 4096;
    st->server = std::make_unique<rpc::Server>(std::move(opts));
    auto ok = st->server->RegisterService(
        rpctest::SayRequest::descriptor()->file()->FindServiceByName("Echo"),
        {{"Say", rpc::Unary<rpctest::SayRequest, rpctest::SayReply>(
                     [](rpc::CallContext& c,
                        const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                       rpctest::SayReply reply;
                       reply.set_text(req.text());
                       for (const auto& [k, v] : c.metadata()) reply.add_metadata(k + "=" + v);
                       return reply;
                     })},
         {"Fail", rpc::Unary<rpctest::SayRequest, rpctest::SayReply>(
                      [](rpc::CallContext&,
                         const rpctest::SayRequest& req) -> base::Result<rpctest::SayReply> {
                        return base::Fail(base::Error::Status(
                            static_cast<base::Code>(static_cast<uint32_t>(req.code()) % 17),
                            req.text()));
                      })}});
    if (!ok) std::abort();
    http::Handler grpc = st->server->Handler();
    st->handler = rpcweb::NewDispatcher(rpcweb::WrapServer(grpc), grpc);
    return st;
  }();
  return *s;
}

std::vector<std::string_view> Fields(std::string_view in, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    std::size_t at = in.find('\0');
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  out.resize(n);
  return out;
}

// The frames of a gRPC answer body; aborts unless they are whole and the
// last one, and only it, is the trailer frame.
void CheckFrames(std::string_view body) {
  bool trailer = false;
  while (!body.empty()) {
    if (trailer) std::abort();
    auto f = rpc::ReadFirstFrame(body, ~std::size_t{0});
    if (!f) std::abort();
    trailer = (f->flags & 0x80) != 0;
    body.remove_prefix(5 + f->message.size());
  }
  if (!trailer) std::abort();
}

// Encoding then decoding gives the input back, in every padded form.
void CheckBase64(std::string_view bytes) {
  std::string enc = base::EncodeBase64(bytes);
  for (auto form : {base::Base64Form::kPadded, base::Base64Form::kPaddedChunks}) {
    auto dec = base::DecodeBase64(enc, form);
    if (!dec || *dec != bytes) std::abort();
  }
  auto twice = base::DecodeBase64(enc + enc, base::Base64Form::kPaddedChunks);
  if (!twice || *twice != std::string(bytes) + std::string(bytes)) std::abort();
  for (auto form :
       {base::Base64Form::kPadded, base::Base64Form::kUnpadded, base::Base64Form::kPaddedChunks}) {
    (void)base::DecodeBase64(bytes, form);
  }
}

constexpr std::string_view kPaths[] = {
    "/rpctest.Echo/Say",
    "/rpctest.Echo/Fail",
    "/rpctest.Echo/Nope",
    "/rpctest.Other/Ping",
    "rpctest.Echo/Say",
    "/rpctest.Echo/Say?x=1",
    "/",
    "",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  auto f = Fields(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 4);
  bool frame_here = mode & 2;
  std::string_view suffix = f[0], path = f[1], header_block = f[2], body = f[3];

  CheckBase64(body);

  std::string content_type((mode & 1) ? "application/grpc-web-text" : "application/grpc-web");
  switch ((mode >> 3) & 3) {
    case 0:
      break;
    case 1:
      content_type += "+proto";
      break;
    case 2:
      content_type += "; charset=utf-8";
      break;
    case 3:
      content_type += suffix;
      break;
  }
  // The suffix may make either form of the other.
  bool text = content_type.starts_with("application/grpc-web-text");

  http::Request req;
  req.method = "POST";
  req.path = path.size() == 1
                 ? std::string(kPaths[static_cast<uint8_t>(path[0]) % std::size(kPaths)])
                 : std::string(path);
  req.proto_major = (mode & 4) ? 2 : 1;
  req.proto_minor = (mode & 4) ? 0 : 1;
  req.remote_address = "127.0.0.1:1";
  req.headers.Add((mode & 0x20) ? "Content-Type" : "content-type", content_type);
  while (!header_block.empty()) {
    std::size_t nl = header_block.find('\n');
    std::string_view line = header_block.substr(0, nl);
    std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    if (nl == std::string_view::npos) break;
    header_block.remove_prefix(nl + 1);
  }
  if (frame_here) {
    std::string framed = rpc::EncodeFrame(0, body);
    req.body = text ? base::EncodeBase64(framed) : framed;
  } else {
    req.body = body;
  }
  req.headers.Add("Content-Length", std::to_string(req.body.size()));

  bool web = rpcweb::IsGrpcWebRequest(req);
  http::Response resp = TheStack().handler(req);
  if (web && resp.status == 200) {
    if (text) {
      auto decoded = base::DecodeBase64(resp.body, base::Base64Form::kPaddedChunks);
      if (!decoded) std::abort();
      CheckFrames(*decoded);
    } else {
      CheckFrames(resp.body);
    }
  }
  return 0;
}
