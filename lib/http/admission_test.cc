// The host and origin rules as a decision table, and what a refusal reads like.
#include "lib/http/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace http {
namespace {

// Builds the policy behind the table tests. An entry has to match whatever the case or a single
// trailing dot: "Wukd.Example." admits `wukd.example`. It also has to match on any port, as
// entries carry none. The empty entry must match nothing, since the tables expect an empty Host
// and an empty Origin to be refused.
Admission Rules() {
  Admission::Rules r;
  // As the daemon passes them: settings already lower case, the listen host
  // as written (an IP literal, bracketed or not, or a name).
  r.allowed_hosts = {"box.lan", "Wukd.Example.", "192.168.1.5", "[fd00::5]", ""};
  return Admission(std::move(r));
}

// Adds one header field per element, so an empty vector leaves the field out while {""} sends it
// with an empty value; the tests rely on that difference. The fixed remote address is what a
// Refusal is later compared against.
Request Http1(std::vector<std::string> hosts, std::vector<std::string> origins = {}) {
  Request r;
  for (auto& h : hosts) r.headers.Add("Host", h);
  for (auto& o : origins) r.headers.Add("Origin", o);
  r.remote_address = "127.0.0.1:5555";
  return r;
}

// Shared by two tables: `host` holds a Host value in one and a whole Origin value in the other.
// `served` means that CheckRequest returns no refusal.
struct HostCase {
  std::string host;
  bool served;
};

TEST(AdmissionTest, HostOfHttp1Requests) {
  // The last row gives its length, 10, to keep the NUL after the nine letters of "localhost".
  // Without the length the string would end there and equal the admitted name.
  const HostCase cases[] = {
      // IP literals, with or without a port: a rebinding page always uses a name.
      {"127.0.0.1:8091", true},
      {"127.0.0.1", true},
      {"10.1.2.3:80", true},
      {"[::1]:8091", true},
      {"[::1]", true},
      {"[fe80::1]", true},
      {"[::ffff:127.0.0.1]:1", true},
      // localhost in any case, one trailing dot.
      {"localhost", true},
      {"LocalHost:8091", true},
      {"localhost.", true},
      {"localhost.:8091", true},
      // The configured names.
      {"box.lan:8091", true},
      {"BOX.LAN", true},
      {"wukd.example", true},
      {"wukd.example.:1", true},
      // Names that are not configured, however close.
      {"evil.example", false},
      {"evil.example:8091", false},
      {"localhost.evil.example", false},
      {"box.lan.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost..", false},
      {"lan", false},
      // Numbers that are not dotted quads are names to us (browsers send the
      // dotted quad for them).
      {"127.1", false},
      {"0x7f000001", false},
      {"2130706433:8091", false},
      // Values that do not parse.
      {"", false},
      {".", false},
      {"user@localhost", false},
      {"localhost:", false},
      {"localhost:80:80", false},
      {"localhost:99999", false},
      {"localhost:8o", false},
      {"localhost:+80", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {" localhost", false},
      {"localhost ", false},
      {"local host", false},
      {"localhost/x", false},
      {"localhost\r\nX: y", false},
      {std::string("localhost\0", 10), false},
  };
  Admission a = Rules();
  for (const HostCase& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    auto refusal = a.CheckRequest(Http1({c.host}));
    EXPECT_EQ(!refusal, c.served);
    if (refusal) {
      EXPECT_EQ(refusal->kind, Refusal::Kind::kHost);
      EXPECT_EQ(refusal->header, "Host");
      // The refusal carries the value as received, not a lower-cased or trimmed form, so "
      // localhost" comes back with its space.
      EXPECT_EQ(refusal->value, c.host);
      EXPECT_EQ(refusal->remote_address, "127.0.0.1:5555");
    }
  }
}

TEST(AdmissionTest, Http1RequestNeedsExactlyOneHost) {
  Admission a = Rules();
  auto none = a.CheckRequest(Http1({}));
  ASSERT_TRUE(none);
  // With no Host there is no field to blame, so `header` stays empty and Describe words the
  // refusal differently.
  EXPECT_EQ(none->header, "");
  EXPECT_EQ(none->Describe(), "no Host");
  // Either value would be admitted alone, so only their number can cause this refusal. The second
  // one is reported.
  auto two = a.CheckRequest(Http1({"localhost", "127.0.0.1"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->value, "127.0.0.1");
}

TEST(AdmissionTest, Http2AuthorityFallsBackToHost) {
  struct Case {
    std::string name;
    // Absent and empty differ: nullopt falls back to Host, while "" is refused as an `:authority`
    // of its own.
    std::optional<std::string> authority;
    std::vector<std::string> hosts;
    // Three outcomes in one field: nullopt for an admitted request, "" for a refusal that names no
    // header, otherwise the name of the header at fault.
    std::optional<std::string> refused_header;
  } cases[] = {
      {"authority", "127.0.0.1:8091", {}, std::nullopt},
      {"foreign authority", "evil.example:8091", {}, ":authority"},
      {"empty authority", "", {}, ":authority"},
      {"host without authority", std::nullopt, {"localhost:8091"}, std::nullopt},
      {"foreign host without authority", std::nullopt, {"evil.example"}, "Host"},
      {"neither", std::nullopt, {}, ""},
      {"both allowed", "localhost:1", {"127.0.0.1:1"}, std::nullopt},
      {"foreign host beside the authority", "localhost:1", {"evil.example"}, "Host"},
  };
  Admission a = Rules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Http1(c.hosts);
    r.proto_major = 2;
    r.authority = c.authority;
    auto refusal = a.CheckRequest(r);
    // Must be an ASSERT: once both sides agree, a refusal implies that `c.refused_header` has a
    // value, which the dereference below needs.
    ASSERT_EQ(refusal.has_value(), c.refused_header.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->header, *c.refused_header);
    }
  }
}

TEST(AdmissionTest, OriginMustBeLoopbackOrAllowed) {
  const HostCase cases[] = {
      {"http://127.0.0.1:3000", true},
      {"http://127.5.6.7", true},
      {"https://localhost", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://localhost.:8080", true},
      {"http://[::1]:3000", true},
      {"http://[::ffff:127.0.0.1]", true},
      {"http://box.lan:8091", true},
      {"https://wukd.example", true},
      {"http://192.168.1.5:8091", true},
      {"http://[fd00::5]:80", true},
      {"null", false},
      {"http://evil.example", false},
      {"http://evil.example:8091", false},
      {"http://localhost.evil.example", false},
      // Any IP literal is a fine host, but not a fine origin.
      {"http://10.0.0.1", false},
      {"http://192.168.1.6", false},
      {"http://[fe80::1]", false},
      {"ws://localhost", false},
      {"file://", false},
      {"chrome-extension://abcdef", false},
      {"http://", false},
      {"http://localhost/", false},
      {"http://localhost?x", false},
      {"http://user@localhost", false},
      {"http://localhost:3000 ", false},
      {"localhost", false},
      {"", false},
  };
  Admission a = Rules();
  for (const HostCase& c : cases) {
    SCOPED_TRACE("Origin: " + c.host);
    // The Host is one the rules admit, so a refusal can only come from the Origin under test.
    auto refusal = a.CheckRequest(Http1({"127.0.0.1:8091"}, {c.host}));
    EXPECT_EQ(!refusal, c.served);
    if (refusal) {
      EXPECT_EQ(refusal->kind, Refusal::Kind::kOrigin);
      EXPECT_EQ(refusal->header, "Origin");
      EXPECT_EQ(refusal->value, c.host);
    }
  }
  // Every Origin value counts.
  auto refusal = a.CheckRequest(Http1({"localhost"}, {"http://localhost", "http://evil.example"}));
  ASSERT_TRUE(refusal);
  // The first origin is loopback and passes, so a check that stopped there would miss the second.
  EXPECT_EQ(refusal->value, "http://evil.example");
}

TEST(AdmissionTest, WithoutConfiguredNamesOnlyLiteralsAndLocalhost) {
  Admission a(Admission::Rules{});
  // The ports differ, 1 and 2, and the request still passes: an origin need not equal the Host.
  // EXPECT_FALSE here means admitted.
  EXPECT_FALSE(a.CheckRequest(Http1({"localhost:1"}, {"http://127.0.0.1:2"})));
  EXPECT_FALSE(a.CheckRequest(Http1({"[::1]:1"})));
  EXPECT_TRUE(a.CheckRequest(Http1({"box.lan"})));
}

TEST(AdmissionTest, RefusalIsA403ThatNamesTheHeaderAndIsReportedOnce) {
  std::vector<std::string> reported;
  Admission::Rules rules;
  // Refuse is what reports, not CheckRequest: the two checks and four Refuse calls below must
  // leave exactly four entries.
  rules.on_refusal = [&](const Refusal& r) { reported.push_back(r.Describe()); };
  Admission a(std::move(rules));

  // The newline in the value must reach the report as a backslash and an n, keeping the entry on
  // one line; the response body leaves the value out altogether.
  auto host = a.CheckRequest(Http1({"evil.example:8091\n"}));
  ASSERT_TRUE(host);
  Response r = a.Refuse(*host);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "http: Host not allowed\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  auto origin = a.CheckRequest(Http1({"localhost"}, {"null"}));
  ASSERT_TRUE(origin);
  EXPECT_EQ(a.Refuse(*origin).body, "http: Origin not allowed\n");

  // Account refusals are filled in by hand, so no peer lookup is involved.
  Refusal account;
  account.kind = Refusal::Kind::kAccount;
  account.uid = 1001;
  EXPECT_EQ(a.Refuse(account).body, "http: connection from another account\n");
  Refusal unknown;
  unknown.kind = Refusal::Kind::kAccount;
  // The lookup error belongs in the report only; the client's body just says that the account is
  // unknown.
  unknown.lookup_error = "sock_diag 127.0.0.1:5555: no such file or directory";
  EXPECT_EQ(a.Refuse(unknown).body, "http: account of the connection unknown\n");

  EXPECT_EQ(reported, (std::vector<std::string>{
                          R"(Host "evil.example:8091\n" not allowed)",
                          R"(Origin "null" not allowed)",
                          "connection from uid 1001, not an allowed account",
                          "account of the connection unknown: sock_diag 127.0.0.1:5555: no such "
                          "file or directory",
                      }));
}

TEST(AdmissionTest, RefusalsGroupBySourceAndReason) {
  Refusal account;
  account.kind = Refusal::Kind::kAccount;
  account.uid = 1005;
  account.remote_address = "127.0.0.1:5555";
  Refusal unknown = account;
  unknown.uid.reset();
  Refusal host;
  host.kind = Refusal::Kind::kHost;
  host.remote_address = "[::1]:5555";
  Refusal origin;
  origin.kind = Refusal::Kind::kOrigin;
  origin.remote_address = "192.0.2.7:80";
  // Left at its defaults: the empty address yields "an unknown peer", and the default kind reads
  // as a Host refusal.
  Refusal nowhere;
  const std::tuple<const Refusal*, const char*, const char*> cases[] = {
      {&account, "uid 1005", "not an allowed account"},
      {&unknown, "127.0.0.1", "account unknown"},
      {&host, "::1", "Host not allowed"},
      {&origin, "192.0.2.7", "Origin not allowed"},
      {&nowhere, "an unknown peer", "Host not allowed"},
  };
  for (auto [r, source, reason] : cases) {
    EXPECT_EQ(r->Source(), source);
    EXPECT_EQ(r->Reason(), reason);
  }
}

}  // namespace
}  // namespace http
