// The pure parts of the HTTP client: proxy choices, the next hop of a redirect, error kinds.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "kit/http_client.h"

using namespace kestro;

// Each text must parse to the given choice, and nullopt means it must be refused. Ports 0 and
// 65536 lie just outside the valid range. DIRECT may follow one proxy once, but may not come
// before it or be repeated.
TEST(ProxyChoice, ParsesTheThreeFormsAndRejectsTheRest) {
  const struct {
    const char* text;
    std::optional<ProxyChoice> want;
  } cases[] = {
      {"DIRECT", ProxyChoice::direct()},
      {"PROXY 127.0.0.1:10870", ProxyChoice::only("127.0.0.1", 10870)},
      {"PROXY 127.0.0.1:10870; DIRECT", ProxyChoice::thenDirect("127.0.0.1", 10870)},
      {" proxy  localhost:8080 ;direct ", ProxyChoice::thenDirect("localhost", 8080)},
      {"PROXY [::1]:3128", ProxyChoice::only("::1", 3128)},
      {"", std::nullopt},
      {"PROXY 127.0.0.1", std::nullopt},
      {"PROXY 127.0.0.1:0", std::nullopt},
      {"PROXY 127.0.0.1:65536", std::nullopt},
      {"PROXY :80", std::nullopt},
      {"SOCKS 127.0.0.1:1080", std::nullopt},
      {"DIRECT; PROXY 127.0.0.1:1", std::nullopt},
      {"PROXY a:1; PROXY b:2", std::nullopt},
      {"PROXY a:1; DIRECT; DIRECT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyChoice::parse(QString::fromUtf8(c.text)), c.want) << c.text;
    // An accepted choice must survive being written and read again. For [::1]:3128 the host is
    // kept as ::1, so toString() has to give a form from which the address and port can still be
    // told apart.
    if (c.want) {
      EXPECT_EQ(ProxyChoice::parse(c.want->toString()), c.want) << c.text;
    }
  }
  // Fixes the spelling that is written, whatever case and spacing was read.
  EXPECT_EQ(ProxyChoice::thenDirect("127.0.0.1", 10870).toString(), QStringLiteral("PROXY 127.0.0.1:10870; DIRECT"));
}

TEST(Redirect, NextHopFollowsTheStatusRules) {
  HttpRequest post(QUrl("https://api.example.test/v1/login?x=1"), "POST");
  // One header of each sort: Content-Type belongs to the body, Authorization to the origin, and
  // X-App goes along on every hop.
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-App", "k"}};
  post.body = "{}";
  // Statuses 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat it
  // whole. Relative locations resolve against the request's address, so login2 becomes /v1/login2
  // and the old query is gone.
  const struct {
    int status;
    const char* location;
    const char* method;  // nullptr: no hop
    const char* url;
    bool body;
    // Whether Authorization survives. An explicit port 443 is still the same https origin; another
    // host, or the same host over http, is not, and the credentials must not follow there.
    bool auth;
  } cases[] = {
      {302, "/v2/login", "GET", "https://api.example.test/v2/login", false, true},
      {301, "login2", "GET", "https://api.example.test/v1/login2", false, true},
      {303, "https://api.example.test/done#frag", "GET", "https://api.example.test/done", false, true},
      {307, "https://api.example.test:443/again", "POST", "https://api.example.test:443/again", true, true},
      {308, "https://mirror.example.test/v1/login", "POST", "https://mirror.example.test/v1/login", true, false},
      {307, "http://api.example.test/v1/login", "POST", "http://api.example.test/v1/login", true, false},
      {304, "/elsewhere", nullptr, nullptr, false, false},
      {200, "/elsewhere", nullptr, nullptr, false, false},
      {302, "", nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    const auto next = redirectRequest(post, c.status, c.location);
    // A status that is no redirect, or an empty location, yields no request at all.
    if (!c.method) {
      EXPECT_FALSE(next) << c.status << " " << c.location;
      continue;
    }
    // The checks below dereference next, so the test has to stop here without one.
    ASSERT_TRUE(next) << c.status << " " << c.location;
    EXPECT_EQ(next->method, c.method) << c.status;
    EXPECT_EQ(next->url, QUrl(c.url)) << c.status << " " << next->url.toString().toStdString();
    EXPECT_EQ(next->body.isEmpty(), !c.body) << c.status;
    bool hasType = false, hasAuth = false, hasApp = false;
    for (const auto& [n, v] : next->headers) {
      hasType |= n.toLower() == "content-type";
      hasAuth |= n.toLower() == "authorization";
      hasApp |= n == "X-App";
    }
    // A type without a body would describe nothing, so the two are kept or dropped together.
    EXPECT_EQ(hasType, c.body) << c.status;
    EXPECT_EQ(hasAuth, c.auth) << c.status << " " << c.location;
    EXPECT_TRUE(hasApp);
  }
  // A GET stays a GET on 303; HEAD stays HEAD.
  const HttpRequest head(QUrl("http://h.test/a"), "HEAD");
  // The 303 that made a GET of the POST above must not do so here, since a GET would fetch a body
  // that HEAD did not ask for.
  EXPECT_EQ(redirectRequest(head, 303, "/b")->method, "HEAD");
}

TEST(HttpError, KindsOfCurlResults) {
  // Several codes share one kind: a host and a proxy that cannot be resolved are both
  // NameResolution, and a transfer that ends short counts as Closed, like an empty reply.
  const std::pair<CURLcode, HttpErrorKind> cases[] = {
      {CURLE_OPERATION_TIMEDOUT, HttpErrorKind::Timeout},
      {CURLE_COULDNT_CONNECT, HttpErrorKind::ConnectionRefused},
      {CURLE_COULDNT_RESOLVE_HOST, HttpErrorKind::NameResolution},
      {CURLE_COULDNT_RESOLVE_PROXY, HttpErrorKind::NameResolution},
      {CURLE_PEER_FAILED_VERIFICATION, HttpErrorKind::Tls},
      {CURLE_SSL_CONNECT_ERROR, HttpErrorKind::Tls},
      {CURLE_GOT_NOTHING, HttpErrorKind::Closed},
      {CURLE_PARTIAL_FILE, HttpErrorKind::Closed},
      {CURLE_RECV_ERROR, HttpErrorKind::Closed},
      {CURLE_WEIRD_SERVER_REPLY, HttpErrorKind::Protocol},
      {CURLE_UNSUPPORTED_PROTOCOL, HttpErrorKind::Protocol},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(httpErrorKindOf(code), kind) << code;

  // Both the kit's own TimeoutError and an HttpError of kind Timeout count as time-outs. The
  // refused one is an HttpError too, so the type alone cannot decide.
  const auto timeout = std::make_exception_ptr(TimeoutError("bounded"));
  const auto refused = std::make_exception_ptr(HttpError(HttpErrorKind::ConnectionRefused, "refused"));
  const auto slow = std::make_exception_ptr(HttpError(HttpErrorKind::Timeout, "slow"));
  EXPECT_TRUE(isTimeout(timeout));
  EXPECT_TRUE(isTimeout(slow));
  EXPECT_FALSE(isTimeout(refused));
  EXPECT_EQ(errorKindName(refused), QStringLiteral("refused"));
  // The name comes from the kind of error, not its message, which is "bounded" here. An error
  // without a more specific kind is just "error".
  EXPECT_EQ(errorKindName(timeout), QStringLiteral("timeout"));
  EXPECT_EQ(errorKindName(std::make_exception_ptr(KestroError("x"))), QStringLiteral("error"));
}
