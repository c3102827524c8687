#include "internal/apiserver/statuspage/status_page.h"

#include <openssl/sha.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/apiserver/statuspage/assets.h"
#include "lib/base/base64.h"

namespace wukd::apiserver {
namespace {

namespace assets = statuspage_assets;

// Where index.html takes the style sheet and the script.
constexpr std::string_view kStyleSlot = "<!-- page.css -->";
constexpr std::string_view kScriptSlot = "<!-- page.js -->";

// A CSP source expression that allows exactly this inline element text.
std::string CspHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string_view raw(reinterpret_cast<const char*>(digest), sizeof digest);
  return "'sha256-" + base::EncodeBase64(raw) + "'";
}

// `html` with `slot` replaced by the element `tag` holding `text`.
std::string FillSlot(std::string_view html, std::string_view slot, std::string_view tag,
                     std::string_view text) {
  std::string out(html);
  size_t at = out.find(slot);
  if (at == std::string::npos) return out;
  std::string element;
  element.append("<").append(tag).append(">").append(text).append("</").append(tag).append(">");
  out.replace(at, slot.size(), element);
  return out;
}

http::Response PageResponse() {
  std::string html = FillSlot(assets::IndexHtml(), kStyleSlot, "style", assets::PageCss());
  html = FillSlot(html, kScriptSlot, "script", assets::PageJs());

  http::Response r;
  r.status = 200;
  r.headers.Add("Content-Type", "text/html; charset=utf-8");
  r.headers.Add("Cache-Control", "no-store");
  r.headers.Add("X-Content-Type-Options", "nosniff");
  // Nothing but the page's own style and script, and calls to its own
  // origin; the icon is a data: URL in the document.
  r.headers.Add("Content-Security-Policy",
                "default-src 'none'; script-src " + CspHash(assets::PageJs()) + "; style-src " +
                    CspHash(assets::PageCss()) +
                    "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                    "frame-ancestors 'none'");
  // The page has a cancel button: no other page may frame it.
  r.headers.Add("X-Frame-Options", "DENY");
  r.headers.Add("Referrer-Policy", "no-referrer");
  // Other sites can neither embed the document nor keep a handle on its window.
  r.headers.Add("Cross-Origin-Resource-Policy", "same-origin");
  r.headers.Add("Cross-Origin-Opener-Policy", "same-origin");
  r.body = std::move(html);
  return r;
}

bool IsPageRequest(const http::Request& req) {
  if (req.proto_major != 1) return false;
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string_view path = req.path;
  return path.substr(0, path.find('?')) == "/";
}

}  // namespace

http::Handler WithStatusPage(http::Handler next) {
  auto page = std::make_shared<const http::Response>(PageResponse());
  return [page, next = std::move(next)](http::Request& req) {
    return IsPageRequest(req) ? *page : next(req);
  };
}

}  // namespace wukd::apiserver
