/*
 * Runs the server side of one HTTP/2 connection on nghttp2 without touching a socket. Receive
 * feeds bytes to nghttp2, whose callbacks build a Stream per request, screen it, bound it and hand
 * it to on_request_ once the client has ended it. Answers come back through Respond, or
 * RespondStreaming with StreamData and StreamEnd, and only queue work: nothing leaves until Send
 * collects the frames. The callbacks and methods share streams_ and the totals buffered_,
 * header_bytes_, unsent_body_ and active_requests_, and OnStreamClose takes a stream's share back
 * out of each of them. There is no locking here, so calls on one session must not overlap.
 */
#include "lib/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/format.h"
#include "lib/http/http1_response.h"

namespace http {

struct H2Session::Stream {
  Request request;
  // Set when the Stream is made, at the first HEADERS frame; ExpireUnfinished compares it with its
  // cutoff.
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  bool remote_closed = false;  // the client sent END_STREAM
  // The request was moved out to on_request_, so `request` must not be read after this.
  bool dispatched = false;
  bool dropped = false;  // answered or reset before its end: its body is dropped
  bool refused = false;  // answered by the screen
  // Submit has run. A stream takes one response, so later Respond calls are ignored.
  bool responded = false;
  // This stream's share of header_bytes_, given back on close.
  std::size_t header_bytes = 0;
  std::size_t held = 0;  // body bytes counted in buffered_ (kept until the stream closes)
  Response response;
  // An offset into response.body, so StreamData must lower it whenever it cuts bytes off the
  // front.
  std::size_t sent = 0;  // body bytes handed to nghttp2
  // A streaming response: more body may follow until `finished`; `gone`
  // runs when the stream closes.
  bool streaming = false;
  // StreamEnd was called. Until then ReadBody defers instead of ending the stream when it runs out
  // of bytes.
  bool finished = false;
  bool aborted = false;  // finished without trailers: reset once the body is out
  std::function<void()> gone;
};

namespace {

std::string_view View(const uint8_t* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Expects a lower-case name. Content-length is dropped along with the connection fields, since
// END_STREAM marks the end of an HTTP/2 body.
bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

// Header fields as HTTP/2 wants them: lower-case token names, values without
// line breaks or surrounding blanks.
void AppendFields(const Headers& headers, std::vector<std::pair<std::string, std::string>>& out) {
  for (const Header& h : headers.list()) {
    std::string name = base::AsciiLower(h.name);
    if (!IsToken(name) || IsConnectionSpecific(name)) continue;
    std::string value;
    value.reserve(h.value.size());
    // Each bad character becomes one blank before the trim, so line breaks at the ends go too: "
    // a\r\nb " becomes "a  b".
    for (char c : h.value) value += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    std::size_t b = value.find_first_not_of(" \t");
    std::size_t e = value.find_last_not_of(" \t");
    // A value of nothing but blanks has no first character to find; the field is kept with an
    // empty value.
    value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    out.emplace_back(std::move(name), std::move(value));
  }
}

// The entries point into `fields`, which must stay alive and unchanged until the submit call
// returns. Without a NO_COPY flag nghttp2 makes its own copies, so the caller's vectors may be
// locals.
std::vector<nghttp2_nv> ToNv(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

}  // namespace

// nghttp2's callbacks; user_data is the H2Session.
struct H2Session::Callbacks {
  static H2Session& Self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Request trailers also arrive as HEADERS, with another category. Making a Stream for them
    // would replace the one that already holds the request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = Self(user_data);
    auto stream = std::make_unique<Stream>();
    stream->request.proto_major = 2;
    stream->request.proto_minor = 0;
    stream->request.remote_address = s.remote_address_;
    s.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t namelen, const uint8_t* value, std::size_t valuelen, uint8_t,
                      void* user_data) {
    H2Session& s = Self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;  // request trailers are dropped
    }
    Stream* st = s.FindStream(frame->hd.stream_id);
    if (!st) return 0;
    // Counts 32 bytes on top of each field, as HTTP/2 defines the header list size: ":path" with
    // "/" counts 5 + 1 + 32 = 38.
    std::size_t size = namelen + valuelen + 32;
    st->header_bytes += size;
    s.header_bytes_ += size;
    // The sum covers all open streams of the connection, not just this one. It is added before the
    // check, so a stream that fails here still gives back exactly its header_bytes when it closes.
    if (s.header_bytes_ > s.limits_.max_header_list_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    std::string_view n = View(name, namelen);
    std::string_view v = View(value, valuelen);
    if (n == ":method") {
      st->request.method = v;
    } else if (n == ":path") {
      st->request.path = v;
    } else if (n == ":authority") {
      st->request.authority = std::string(v);
    } else if (!n.empty() && n[0] == ':') {
      // :scheme carries nothing the handlers use.
    } else {
      st->request.headers.Add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         std::size_t len, void* user_data) {
    H2Session& s = Self(user_data);
    Stream* st = s.FindStream(stream_id);
    // Chunks for a dropped stream are still delivered by nghttp2 and end here, uncounted.
    if (!st || st->dropped || st->dispatched) return 0;
    // A body of exactly the limit passes: with 4096 allowed and 4000 held, 96 more bytes fit and
    // 97 bring the 413.
    if (st->request.body.size() + len > s.limits_.max_body_bytes) {
      st->dropped = true;
      s.Release(*st);
      s.Respond(stream_id, PlainTextError(413, "http: request body too large"));
      return 0;
    }
    if (s.buffered_ + len > s.limits_.max_buffered_bytes) {
      // The connection holds as much as it may: refuse this stream and drop
      // what it brought, so the others go on.
      st->dropped = true;
      s.Release(*st);
      // REFUSED_STREAM tells the client that the request was not processed, so it may send it
      // again.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    st->request.body.append(reinterpret_cast<const char*>(data), len);
    st->held += len;
    // nghttp2 reopens the flow-control windows by itself as data arrives, so they do not limit
    // what is held; this count does.
    s.buffered_ += len;
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Session& s = Self(user_data);
    Stream* st = s.FindStream(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        s.screen_) {
      // The header is complete and no body is taken yet.
      if (auto refused = s.screen_(st->request)) {
        // Makes OnDataChunk discard the body and keeps the END_STREAM check below from dispatching
        // the request.
        st->dropped = true;
        st->refused = true;
        s.Release(*st);
        s.Respond(frame->hd.stream_id, std::move(*refused));
      }
    }
    // A request can end with its HEADERS when it has no body, with its last DATA, or with
    // trailers; all three get here.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    st->remote_closed = true;
    if (!st->dropped && !st->dispatched) s.Dispatch(frame->hd.stream_id, *st);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    Stream* st = Self(user_data).FindStream(frame->hd.stream_id);
    // The response is complete while the client is still sending: end the
    // stream for both sides without calling it an error. The rest of a
    // refused request is taken and dropped instead, so that the client sees
    // a plain answer (curl 7.88 fails a stream reset after its response).
    if (st && !st->remote_closed && !st->refused) {
      // Also ends requests answered early with 413 or 408, whose clients may still be sending. The
      // response is already out at this point, so the reset does not cut it off.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    H2Session& s = Self(user_data);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    Stream& st = *it->second;
    s.Release(st);
    s.header_bytes_ -= st.header_bytes;
    // Counted from Dispatch until the stream closes, not just until the response is submitted.
    if (st.dispatched) --s.active_requests_;
    // Takes back what will never be sent: a body of 1000 bytes with 400 handed over still counts
    // for 600.
    if (st.responded) s.unsent_body_ -= st.response.body.size() - st.sent;
    // Moved out because the erase destroys the Stream. It runs last, when the totals are settled
    // and FindStream no longer finds this stream.
    auto gone = std::move(st.gone);
    s.streams_.erase(it);
    if (gone) gone();
    return 0;
  }

  // nghttp2 calls this while Send collects frames, whenever the stream may send up to `length`
  // bytes. Returning 0 bytes with EOF is valid: it ends a streaming body whose last bytes went out
  // earlier.
  static ssize_t ReadBody(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                          std::size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                          void* user_data) {
    Stream* st = static_cast<Stream*>(source->ptr);
    const std::string& body = st->response.body;
    std::size_t n = std::min(length, body.size() - st->sent);
    // A streaming body waits for its next bytes (StreamData resumes it).
    if (n == 0 && st->streaming && !st->finished) return NGHTTP2_ERR_DEFERRED;
    // Resets the stream (INTERNAL_ERROR) after the bytes written before.
    if (n == 0 && st->aborted) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::memcpy(buf, body.data() + st->sent, n);
    st->sent += n;
    Self(user_data).unsent_body_ -= n;
    // An aborted body never gets EOF: its remaining bytes go out first, and the next call finds n
    // == 0 and resets the stream.
    if (st->sent == body.size() && (!st->streaming || st->finished) && !st->aborted) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->response.trailers.empty()) {
        std::vector<std::pair<std::string, std::string>> fields;
        AppendFields(st->response.trailers, fields);
        auto nv = ToNv(fields);
        // The trailers then carry END_STREAM, so the DATA frame must not. If submitting them
        // fails, the flag stays unset and the DATA frame ends the stream.
        if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) == 0) {
          *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(RequestFn on_request, std::string remote_address, H2Limits limits,
                     ScreenFn screen)
    : on_request_(std::move(on_request)),
      screen_(std::move(screen)),
      remote_address_(std::move(remote_address)),
      limits_(limits) {}

// Deleting the nghttp2 session does not run OnStreamClose, so the writers of streaming answers are
// told here first. session_ is null when New failed before creating it.
H2Session::~H2Session() {
  CancelStreams();
  if (session_) nghttp2_session_del(session_);
}

base::Result<std::unique_ptr<H2Session>> H2Session::New(RequestFn on_request,
                                                        std::string remote_address, H2Limits limits,
                                                        ScreenFn screen) {
  std::unique_ptr<H2Session> s(
      new H2Session(std::move(on_request), std::move(remote_address), limits, std::move(screen)));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return base::Fail("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return base::Fail("http2: out of memory");
  }
  // Few SETTINGS entries are ever legitimate; more is a flood.
  nghttp2_option_set_max_settings(opt, 64);
  // nghttp2 copies the callbacks and options, so both can be deleted right after. It keeps s.get()
  // as user_data, which stays valid because the session lives on the heap while only the
  // unique_ptr moves.
  int rv = nghttp2_session_server_new2(&s->session_, cbs, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::Fail(base::Sprintf("http2: %s", nghttp2_strerror(rv)));

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(limits.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_bytes},
  };
  // Only queued; the first Send puts it out as the server's opening frame.
  rv = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0) {
    // Stream 0 stands for the whole connection, whose window SETTINGS cannot change.
    rv = nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0,
                                               limits.connection_window);
  }
  if (rv != 0) return base::Fail(base::Sprintf("http2: %s", nghttp2_strerror(rv)));
  return s;
}

H2Session::Stream* H2Session::FindStream(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::Dispatch(std::int32_t stream_id, Stream& stream) {
  // The body stays counted while the handler has it.
  stream.dispatched = true;
  ++active_requests_;
  // Streams may complete out of order: if 5 is dispatched before 3, this stays 5. GoAway reports
  // it to the client.
  last_reported_ = std::max(last_reported_, stream_id);
  // Usually runs inside an nghttp2 receive callback, so on_request_ must not call Receive or Send.
  // Respond is allowed, as it only submits.
  on_request_(stream_id, std::move(stream.request));
}

// Can run twice for a stream, on drop and again on close; zeroing `held` makes the second run
// subtract nothing. The swap frees the body's memory, which clear() would keep.
void H2Session::Release(Stream& stream) {
  buffered_ -= stream.held;
  stream.held = 0;
  if (!stream.dispatched) std::string().swap(stream.request.body);
}

// Takes over the HTTP/1.1 request that asked for h2c as stream 1. nghttp2 runs no header callbacks
// for it, so the Stream is filled in by hand, already ended by the client, and dispatched at once.
base::Status H2Session::Upgrade(std::string_view settings_payload, Request request) {
  auto stream = std::make_unique<Stream>();
  Stream* st = stream.get();
  int rv =
      nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings_payload.data()),
                               settings_payload.size(), request.method == "HEAD" ? 1 : 0, nullptr);
  if (rv != 0) return base::Fail(base::Sprintf("http2: upgrade: %s", nghttp2_strerror(rv)));
  streams_[1] = std::move(stream);
  st->remote_closed = true;
  request.proto_major = 2;
  request.proto_minor = 0;
  if (request.remote_address.empty()) request.remote_address = remote_address_;
  st->request = std::move(request);
  Dispatch(1, *st);
  return {};
}

// No callback here pauses nghttp2, so success means all of `data` was consumed. Any replies it
// caused wait for the next Send.
base::Status H2Session::Receive(std::string_view data) {
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                     data.size());
  if (rv < 0) return base::Fail(base::Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(rv))));
  return {};
}

void H2Session::Respond(std::int32_t stream_id, Response response) {
  Stream* st = FindStream(stream_id);
  if (!st || st->responded) return;
  Submit(stream_id, *st, std::move(response));
}

// On false, `gone` is dropped without being called, so the caller must stop its writer itself.
bool H2Session::RespondStreaming(std::int32_t stream_id, Response head,
                                 std::function<void()> gone) {
  Stream* st = FindStream(stream_id);
  if (!st || st->responded) return false;
  // Must be set before Submit, which would otherwise take a head without body bytes for a complete
  // response and end the stream.
  st->streaming = true;
  st->gone = std::move(gone);
  Submit(stream_id, *st, std::move(head));
  return true;
}

void H2Session::Submit(std::int32_t stream_id, Stream& st, Response response) {
  st.responded = true;
  st.response = std::move(response);
  unsent_body_ += st.response.body.size();
  // Anything outside three digits, such as 0 or 1000, is sent as 500.
  int status = st.response.status >= 100 && st.response.status <= 999 ? st.response.status : 500;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  AppendFields(st.response.headers, fields);
  bool has_body = !st.response.body.empty() || st.streaming;
  // Without a body there is no DATA to follow, so the trailers join the headers in a single
  // HEADERS frame that ends the stream.
  if (!has_body) AppendFields(st.response.trailers, fields);  // trailers-only
  auto nv = ToNv(fields);
  nghttp2_data_provider provider{};
  // ReadBody gets this pointer back later. It stays valid because streams_ owns each Stream
  // through a unique_ptr and erases it only on close.
  provider.source.ptr = &st;
  provider.read_callback = &Callbacks::ReadBody;
  int rv = nghttp2_submit_response(session_, stream_id, nv.data(), nv.size(),
                                   has_body ? &provider : nullptr);
  if (rv != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
}

void H2Session::StreamData(std::int32_t stream_id, std::string bytes) {
  Stream* st = FindStream(stream_id);
  if (!st || !st->streaming || st->finished || bytes.empty()) return;
  std::string& body = st->response.body;
  // What nghttp2 has taken is dropped now and then, so the buffer holds only
  // what is still to go.
  if (st->sent == body.size()) {
    body.clear();
    st->sent = 0;
  } else if (st->sent >= (64 << 10) && st->sent >= body.size() / 2) {
    // With 64 KiB of 100 KiB sent, 36 KiB move to the front; with 64 KiB of 200 KiB sent, nothing
    // moves yet. At most half the buffer is ever moved. unsent_body_ is unaffected, as size minus
    // `sent` stays the same.
    body.erase(0, st->sent);
    st->sent = 0;
  }
  unsent_body_ += bytes.size();
  if (body.empty()) {
    body = std::move(bytes);
  } else {
    body += bytes;
  }
  // Once ReadBody has deferred, nghttp2 does not ask again without this. When the stream is not
  // deferred the call just returns an error, which is ignored.
  nghttp2_session_resume_data(session_, stream_id);
}

void H2Session::StreamEnd(std::int32_t stream_id, std::optional<Headers> trailers) {
  Stream* st = FindStream(stream_id);
  if (!st || !st->streaming || st->finished) return;
  st->finished = true;
  if (trailers) {
    st->response.trailers = std::move(*trailers);
  } else {
    st->aborted = true;
  }
  // Needed even without new bytes, so that a deferred ReadBody runs once more and ends or resets
  // the stream.
  nghttp2_session_resume_data(session_, stream_id);
}

// Answers 408 on each stream begun before `cutoff` whose request is still arriving; the other
// streams go on.
void H2Session::ExpireUnfinished(std::chrono::steady_clock::time_point cutoff) {
  std::vector<std::int32_t> late;
  for (auto& [id, st] : streams_) {
    if (!st->remote_closed && !st->dropped && !st->responded && st->began < cutoff) {
      late.push_back(id);
    }
  }
  for (std::int32_t id : late) {
    Stream* st = FindStream(id);
    st->dropped = true;
    Release(*st);
    Respond(id, PlainTextError(408, "http: request not received in time"));
  }
}

// The same test as in ExpireUnfinished without the age: whether any stream could still expire.
bool H2Session::has_unfinished() const {
  for (const auto& [id, st] : streams_) {
    if (!st->remote_closed && !st->dropped && !st->responded) return true;
  }
  return false;
}

// Leaves the streams in place. `gone` must not add or remove streams, as the loop is walking
// streams_.
void H2Session::CancelStreams() {
  for (auto& [id, st] : streams_) {
    if (auto gone = std::move(st->gone)) gone();
  }
}

// Appends to `out` and counts only what it adds. max_bytes is checked between pieces, so the last
// one may overshoot it.
base::Status H2Session::Send(std::string& out, std::size_t max_bytes) {
  std::size_t start = out.size();
  while (out.size() - start < max_bytes) {
    const uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return base::Fail(base::Sprintf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    // nghttp2's buffer is valid only until the next mem_send, hence the copy.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return {};
}

// Only queues the GOAWAY; a Send must follow for the client to see it.
void H2Session::Terminate() { nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR); }

// Names the highest stream dispatched, so the client knows that requests on later streams were not
// handled and can be retried elsewhere.
void H2Session::GoAway() {
  nghttp2_session_terminate_session2(session_, last_reported_, NGHTTP2_NO_ERROR);
}

bool H2Session::Done() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

}  // namespace http
