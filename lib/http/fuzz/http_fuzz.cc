// libFuzzer target for the connection logic that meets untrusted bytes: the
// HTTP/1.x request decoder (with the h2c upgrade it can lead to) and the
// HTTP/2 session's frame intake, both driven without sockets. The first byte
// picks the path and the piece size; every request that comes out passes the
// host and origin rules and is answered, so the response paths run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/admission.h"
#include "lib/http/h2_session.h"
#include "lib/http/h2c.h"
#include "lib/http/http1_decoder.h"
#include "lib/http/http1_response.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

http::Response Answer(const http::Request& r) {
  static const http::Admission admission(http::Admission::Rules{{"box.lan", "[fd00::1]"}, {}, {}});
  if (auto refusal = admission.CheckRequest(r)) return admission.Refuse(*refusal);
  http::Response resp;
  resp.status = r.path.size() % 2 ? 200 : 404;
  resp.headers.Add("Content-Type",
                   std::string(r.headers.Get("content-type").value_or("text/plain")));
  resp.body = r.body.substr(0, 100) + r.path;
  if (r.method == "POST") resp.trailers.Add("grpc-status", "0");
  return resp;
}

// Feeds `wire` to the session in pieces, answering requests between pieces
// and draining output, until the session is done.
void DriveHttp2(http::H2Session& s, std::vector<std::pair<int32_t, http::Request>>& pending,
                std::string_view wire, std::size_t step) {
  std::string out;
  for (std::size_t i = 0; i < wire.size() || !pending.empty(); i += step) {
    if (i < wire.size() && !s.Receive(wire.substr(i, step))) {
      s.Terminate();
      break;
    }
    for (auto& [id, req] : pending) s.Respond(id, Answer(req));
    pending.clear();
    out.clear();
    if (!s.Send(out, 1 << 20)) return;
    if (s.Done()) return;
  }
  out.clear();
  (void)s.Send(out, 1 << 20);
}

void FuzzHttp2(std::string_view wire, std::size_t step, bool add_preface) {
  std::vector<std::pair<int32_t, http::Request>> pending;
  http::H2Limits limits;
  limits.max_body_bytes = 4096;
  limits.max_buffered_bytes = 16384;
  auto s = http::H2Session::New(
      [&](int32_t id, http::Request r) { pending.emplace_back(id, std::move(r)); }, "fuzz:1",
      limits);
  if (!s) return;
  std::string bytes = add_preface ? std::string(kPreface) + std::string(wire) : std::string(wire);
  DriveHttp2(**s, pending, bytes, step);
}

void FuzzHttp1(std::string_view wire, std::size_t step) {
  http::Http1Limits limits;
  limits.max_body_bytes = 4096;
  limits.max_header_bytes = 4096;
  http::Http1Decoder dec(limits);
  std::string buf;
  for (std::size_t i = 0; i < wire.size(); i += step) {
    buf.append(wire.substr(i, step));
    for (;;) {
      http::Http1Event ev = dec.Next(buf);
      if (ev.kind == http::Http1Event::kNeedMore) break;
      if (ev.kind == http::Http1Event::kError) return;
      if (ev.kind != http::Http1Event::kRequest) continue;
      if (!http::IsH2cUpgrade(ev.request.headers)) {
        (void)http::SerializeHttp1Response(Answer(ev.request), !ev.keep_alive,
                                           ev.request.method == "HEAD");
        continue;
      }
      auto payload = http::Http2SettingsPayload(ev.request.headers);
      if (!payload) return;
      std::vector<std::pair<int32_t, http::Request>> pending;
      auto s = http::H2Session::New(
          [&](int32_t id, http::Request r) { pending.emplace_back(id, std::move(r)); }, "fuzz:1");
      if (!s) return;
      if (!(*s)->Upgrade(*payload, http::UpgradedRequest(std::move(ev.request)))) return;
      std::string rest =
          buf + std::string(wire.substr(i + step < wire.size() ? i + step : wire.size()));
      DriveHttp2(**s, pending, rest, step);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t step = 1 + (mode >> 3) * 37;  // 1 .. 1148 bytes per piece
  switch (mode & 3) {
    case 0:
    case 1:
      FuzzHttp1(wire, step);
      break;
    case 2:
      FuzzHttp2(wire, step, true);
      break;
    case 3:
      FuzzHttp2(wire, step, false);
      break;
  }
  return 0;
}
