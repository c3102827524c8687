// The status page's route (which requests get the page, which go on to the
// protocol dispatcher) and the document the build assembled from its files.
#include "internal/apiserver/statuspage/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/apiserver/statuspage/assets.h"

namespace wukd::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kPassedOn = 299;  // what the stand-in for the dispatcher answers

http::Handler PageInFrontOfStub() {
  return WithStatusPage([](http::Request&) {
    http::Response r;
    r.status = kPassedOn;
    return r;
  });
}

TEST(StatusPageTest, OnlyGetAndHeadOfTheRootOverHTTP1GetThePage) {
  struct Case {
    const char* method;
    const char* path;
    int proto_major;
    bool page;
  };
  const Case cases[] = {
      {"GET", "/", 1, true},
      {"HEAD", "/", 1, true},
      {"GET", "/?refresh=1", 1, true},
      {"GET", "/?", 1, true},
      {"GET", "/", 2, false},  // HTTP/2 on this port is gRPC's
      {"HEAD", "/", 2, false},
      {"POST", "/", 1, false},
      {"OPTIONS", "/", 1, false},
      {"PUT", "/", 1, false},
      {"get", "/", 1, false},  // methods are case-sensitive
      {"GET", "/index.html", 1, false},
      {"GET", "//", 1, false},
      {"GET", "/#top", 1, false},
      {"GET", "", 1, false},
      {"GET", "*", 1, false},
      {"GET", "http://127.0.0.1:8091/", 1, false},
      {"GET", "/wukd/v1alpha1/version", 1, false},
      {"GET", "/veltora.wukd.v1alpha1.services.UploadService/ListUploads", 1, false},
  };
  http::Handler handler = PageInFrontOfStub();
  for (const Case& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.proto_major = c.proto_major;
    req.proto_minor = c.proto_major == 1 ? 1 : 0;
    http::Response r = handler(req);
    EXPECT_EQ(r.status, c.page ? 200 : kPassedOn)
        << c.method << " " << c.path << " HTTP/" << c.proto_major;
  }
}

TEST(StatusPageTest, DocumentHoldsItsStyleAndScriptInline) {
  http::Request req;
  req.method = "GET";
  req.path = "/";
  http::Response r = PageInFrontOfStub()(req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = r.body;
  EXPECT_THAT(html, StartsWith("<!doctype html>"));
  std::string css(statuspage_assets::PageCss()), js(statuspage_assets::PageJs());
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(js.empty());
  EXPECT_THAT(html, HasSubstr("<style>" + css + "</style>"));
  EXPECT_THAT(html, HasSubstr("<script>" + js + "</script>"));
  // An asset holding its own end tag would end the element early.
  EXPECT_THAT(css, Not(HasSubstr("</style")));
  EXPECT_THAT(js, Not(HasSubstr("</script")));
  EXPECT_THAT(html, Not(HasSubstr("<!-- page.")));
  // Nothing is loaded from elsewhere: the markup's only reference is the
  // icon's data: URL, and the script names no other origin.
  std::string markup(statuspage_assets::IndexHtml());
  std::regex reference(R"((src|href|action)\s*=\s*["']?([^"' >]*))", std::regex::icase);
  int references = 0;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), reference);
       it != std::sregex_iterator(); ++it, ++references) {
    EXPECT_THAT((*it)[2].str(), StartsWith("data:")) << (*it)[0].str();
  }
  EXPECT_EQ(references, 1);
  EXPECT_THAT(js, Not(HasSubstr("http:")));
  EXPECT_THAT(js, Not(HasSubstr("https:")));
  // The daemon's texts go in as text only.
  EXPECT_THAT(js, Not(HasSubstr("innerHTML")));
  EXPECT_THAT(js, Not(HasSubstr("insertAdjacentHTML")));
}

}  // namespace
}  // namespace wukd::apiserver
