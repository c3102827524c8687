// The server side of one HTTP/2 connection on nghttp2, without any I/O: the
// connection feeds it the bytes it reads (Receive), takes the bytes to write
// (Send), and answers the requests it reports (Respond). Requests come out
// whole: header fields and the body up to END_STREAM; request trailers are
// dropped. Responses go out as HEADERS, DATA and, when the response has
// trailers, a trailing HEADERS frame; a response with neither body nor
// trailers is one HEADERS frame, and one with trailers but no body is
// trailers-only (its trailer fields join the header block). A streaming
// response (RespondStreaming) sends its HEADERS, then DATA as StreamData
// brings it, then its trailers at StreamEnd.
//
// A request's header fields are shown to a screen as soon as they are
// complete: a response it returns answers the stream at once, and the
// stream's body is dropped as it arrives.
//
// Limits: a stream whose body grows past max_body_bytes is answered 413 and
// reset. The request bodies the session holds (streams still arriving, and
// requests reported but not yet answered and sent) stay within
// max_buffered_bytes: a stream that would pass it is reset with
// REFUSED_STREAM, which tells the client that nothing of it was processed.
// The decoded header fields of all open streams stay within
// max_header_list_bytes together: a stream whose fields would pass it is
// reset. Protocol errors end the connection with GOAWAY.
//
// Not thread-safe: a session belongs to its connection's strand, and the
// request callback runs inside Receive or Upgrade on that strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.h"
#include "lib/http/handler.h"

struct nghttp2_session;

namespace http {

struct H2Limits {
  std::size_t max_body_bytes = 64 << 20;
  std::size_t max_buffered_bytes = 64 << 20;
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t max_header_list_bytes = 1 << 20;
  std::int32_t stream_window = 1 << 20;
  std::int32_t connection_window = 16 << 20;
};

class H2Session {
 public:
  // Called with each whole request; answer it with Respond(stream_id, ...).
  using RequestFn = std::function<void(std::int32_t stream_id, Request request)>;
  // Called with a request whose header is complete (no body yet); a response
  // refuses it.
  using ScreenFn = std::function<std::optional<Response>(const Request& request)>;

  // A server session that has queued its SETTINGS frame.
  static base::Result<std::unique_ptr<H2Session>> New(RequestFn on_request,
                                                      std::string remote_address,
                                                      H2Limits limits = {},
                                                      ScreenFn screen = nullptr);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes over an HTTP/1.1 connection that asked for h2c: applies the
  // client's SETTINGS payload and reports `request` as stream 1. Call before
  // any Receive.
  base::Status Upgrade(std::string_view settings_payload, Request request);

  // Feeds received bytes. An error means the connection is broken: Terminate,
  // flush what Send gives and close.
  base::Status Receive(std::string_view data);

  // Answers a reported request. Streams the client has reset are ignored.
  void Respond(std::int32_t stream_id, Response response);

  // Answers a reported request with `head` (status, headers, the first body
  // bytes) and leaves the stream open for StreamData and StreamEnd. `gone`
  // runs when the stream closes, whether after StreamEnd or before (a reset,
  // the session's end). False, and `gone` dropped, when the stream is gone
  // already or was answered.
  bool RespondStreaming(std::int32_t stream_id, Response head, std::function<void()> gone);
  // More body for a streaming response; ignored once the stream is gone.
  void StreamData(std::int32_t stream_id, std::string bytes);
  // Ends a streaming response with `trailers`; nullopt resets the stream
  // (INTERNAL_ERROR) once the body written so far is out, so that the client
  // sees it cut short.
  void StreamEnd(std::int32_t stream_id, std::optional<Headers> trailers);
  // Runs the `gone` of every streaming response still open; they get no
  // more bytes out. For a connection that closes.
  void CancelStreams();

  // Response body bytes handed in and not yet taken into frames.
  std::size_t unsent_body_bytes() const { return unsent_body_; }

  // Appends frames to write to `out`, stopping once about `max_bytes` were
  // added or nothing is left.
  base::Status Send(std::string& out, std::size_t max_bytes);

  // Queues GOAWAY with a protocol error and makes the session wind down.
  void Terminate();

  // Ends the session politely to free its connection: GOAWAY with NO_ERROR
  // naming the last request reported (streams after it were not processed),
  // after which the session is Done once the frames are out.
  void GoAway();

  // Answers 408 every stream whose request began before `cutoff` and has
  // not arrived whole; its body is dropped from then on.
  void ExpireUnfinished(std::chrono::steady_clock::time_point cutoff);
  // Whether a request is still arriving.
  bool has_unfinished() const;

  // Whether the session neither reads nor writes any more: time to close.
  bool Done() const;

  // Requests reported and not yet answered and sent: while there are none
  // the connection is idle.
  std::size_t active_requests() const { return active_requests_; }

 private:
  struct Stream;
  struct Callbacks;
  H2Session(RequestFn on_request, std::string remote_address, H2Limits limits, ScreenFn screen);
  Stream* FindStream(std::int32_t stream_id);
  void Dispatch(std::int32_t stream_id, Stream& stream);
  // Stops counting the stream's body; drops it unless a handler has it.
  void Release(Stream& stream);
  void Submit(std::int32_t stream_id, Stream& stream, Response response);

  RequestFn on_request_;
  ScreenFn screen_;
  std::string remote_address_;
  H2Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t buffered_ = 0;         // request body bytes held by open streams
  std::size_t unsent_body_ = 0;      // response body bytes not yet framed
  std::size_t header_bytes_ = 0;     // decoded header bytes of open streams
  std::size_t active_requests_ = 0;  // streams reported and not closed
  std::int32_t last_reported_ = 0;   // highest stream id reported
};

}  // namespace http
