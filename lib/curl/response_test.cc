// The reading of response heads, line by line as libcurl hands them over.
#include "lib/curl/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace curl {
namespace {

using ::testing::ElementsAre;

// Feeds the lines to one Response in order, so a later status line acts on what the earlier lines
// left.
Response read(const std::vector<std::string>& lines) {
  Response r;
  for (const auto& l : lines) ReadHeaderLine(l, r);
  return r;
}

TEST(ResponseTest, StatusLines) {
  struct Case {
    std::string line;
    long status;
    std::string reason;
  };
  // The trailing blank in the 401 line is trimmed before a reason is looked for, so it reads like
  // a line that ends at the code. 299 has no standard phrase here, and "2x0" gives status 0 yet
  // keeps its own reason.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", 200, "OK"},
      {"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"},
      {"HTTP/1.1 500 Oops, said the server\r\n", 500, "Oops, said the server"},
      // HTTP/2 has no reason phrase: the standard one, or none.
      {"HTTP/2 401 \r\n", 401, "Unauthorized"},
      {"HTTP/2 503\r\n", 503, "Service Unavailable"},
      {"HTTP/2 299\r\n", 299, ""},
      {"HTTP/1.1 2x0 Odd\r\n", 0, "Odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Response r = read({c.line});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(ResponseTest, FieldsAndRawHead) {
  Response r =
      read({"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "X-Padded: \t  a  b \t\r\n",
            "X-Empty:\r\n", "X-Repeated: 1\r\n", "x-repeated: 2\r\n", "no colon here\r\n", "\r\n"});
  EXPECT_EQ(r.headers.Get("content-type"), "text/plain");
  // Only the ends are trimmed: the two blanks between a and b stay.
  EXPECT_EQ(r.headers.Get("X-Padded"), "a  b");
  // A field with nothing after its colon is kept with an empty value, not dropped.
  EXPECT_EQ(r.headers.Get("X-Empty"), "");
  EXPECT_THAT(r.headers.Values("X-REPEATED"), ElementsAre("1", "2"));
  // Content-Type, X-Padded, X-Empty and the two repeated ones; the status line, the line without a
  // colon and the blank line add no field.
  EXPECT_EQ(r.headers.list().size(), 5u);
  EXPECT_EQ(r.head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Padded: \t  a  b \t\r\n"
            "X-Empty:\r\nX-Repeated: 1\r\nx-repeated: 2\r\nno colon here\r\n\r\n");
}

TEST(ResponseTest, FinalResponseReplacesAnInterimOne) {
  Response r = read({"HTTP/1.1 100 Continue\r\n", "X-Interim: yes\r\n", "\r\n",
                     "HTTP/1.1 201 Created\r\n", "Location: /a\r\n", "\r\n"});
  // The second status line assigned a fresh Response, so the interim field and the raw lines
  // before it are gone.
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  EXPECT_FALSE(r.headers.Get("X-Interim").has_value());
  EXPECT_EQ(r.headers.Get("Location"), "/a");
  EXPECT_EQ(r.head, "HTTP/1.1 201 Created\r\nLocation: /a\r\n\r\n");
}

}  // namespace
}  // namespace curl
