// The HTTP(S) client on loopback: untrusted certificates, redirects, time limits, size limits,
// proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/https.h"
#include "platform/proxy.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/self_replace.h"

namespace {

using namespace std::chrono_literals;
using update_test::HttpsUrl;
using update_test::HttpUrl;

std::string Text(const std::vector<std::uint8_t>& body) {
  return std::string(body.begin(), body.end());
}

TEST(HttpGet, UntrustedCertificateIsRefused) {
  std::string url = HttpsUrl("/echo?body=secret");
  auto response = platform::HttpGet(url, update::ManifestLimits());
  ASSERT_FALSE(response.has_value()) << "status " << response->status;
  EXPECT_EQ(response.error().text.rfind("Get \"" + url + "\": ", 0), 0u) << response.error().text;
  // The manifest check turns it into its error, with nothing decoded.
  auto check = update::checkForUpdates(url, 16, update::ManifestLimits());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().text, response.error().text);
}

TEST(HttpGet, StatusAndBodyOfAnyResponse) {
  auto response = platform::HttpGet(update_test::EchoUrl("gone", 410), update::ManifestLimits());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 410);
  EXPECT_EQ(Text(response->body), "gone");
  EXPECT_FALSE(response->bodyError);
}

TEST(HttpGet, TenRedirectsAreFollowedTheEleventhIsNot) {
  auto ten = platform::HttpGet(HttpUrl("/redirect/10"), update::ManifestLimits());
  ASSERT_TRUE(ten.has_value()) << ten.error().text;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(Text(ten->body), "arrived");

  auto eleven = platform::HttpGet(HttpUrl("/redirect/11"), update::ManifestLimits());
  ASSERT_FALSE(eleven.has_value()) << Text(eleven->body);
  EXPECT_NE(eleven.error().text.find("stopped after 10 redirects"), std::string::npos) << eleven.error().text;
}

TEST(HttpGet, NothingButHttpAndHttps) {
  auto response = platform::HttpGet("ftp://127.0.0.1:21/zorv.exe", update::DownloadLimits());
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().text.find("only http and https"), std::string::npos) << response.error().text;
}

TEST(HttpGet, NoListenerIsNoResponse) {
  auto response = platform::HttpGet("http://127.0.0.1:9/", update::ManifestLimits());
  ASSERT_FALSE(response.has_value());
}

// A server that accepts and never answers: the manifest's whole-exchange limit ends the wait.
TEST(HttpGet, SilentServerHitsTheManifestLimit) {
  platform::HttpLimits limits = update::ManifestLimits();
  limits.total = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto response = platform::HttpGet(HttpUrl("/hang"), limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().text.find("no complete answer within 1500 ms"), std::string::npos)
      << response.error().text;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 60s) << "the limit did not strike";
}

// Headers and a few bytes, then silence: the stall limit strikes long before the download's
// whole-exchange limit.
TEST(HttpGet, StalledDownloadHitsTheStallLimit) {
  platform::HttpLimits limits = update::DownloadLimits();
  EXPECT_EQ(limits.total, 10min);
  limits.stall = 1s;
  auto response = platform::HttpGet(HttpUrl("/stall?bytes=10"), limits);
  ASSERT_TRUE(response.has_value()) << "the response's head arrived: " << response.error().text;
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_NE(response->bodyError->text.find("nothing received for 1 s"), std::string::npos) << response->bodyError->text;

  // downloadAndReplace() reports it as a failed read of the body, with nothing written.
  update::DownloadInfo download{HttpUrl("/stall?bytes=10"), std::string(64, '0')};
  auto done = update::downloadAndReplace(download, std::string("unused-target"), limits);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().text.find("nothing received"), std::string::npos) << done.error().text;
}

// The whole-exchange limit holds however the server dawdles: one byte at a time from the
// status line on, after a whole head, or through the TLS handshake.
TEST(HttpGet, TricklingServerHitsTheWholeLimit) {
  platform::HttpLimits limits = update::ManifestLimits();
  limits.total = 2s;
  struct Row {
    std::string url;
    const char* text;
  };
  const Row rows[] = {
      {HttpUrl("/trickle?every=300&head=1"), "no complete answer within 2 s"},
      {HttpUrl("/trickle?every=300"), "no complete answer within 2 s"},
      {update_test::TrickleTlsUrl(), "TLS handshake did not finish within 2 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto start = std::chrono::steady_clock::now();
    auto response = platform::HttpGet(row.url, limits);
    auto took = std::chrono::steady_clock::now() - start;
    std::string error = response ? (response->bodyError ? response->bodyError->text : "") : response.error().text;
    EXPECT_EQ(error, "Get \"" + row.url + "\": " + row.text);
    EXPECT_LT(took, 30s) << "the trickle held the request";
  }
}

// A listener that accepts and says nothing over https: the TLS handshake never finishes, and
// the connection limit ends it under that name.
TEST(HttpGet, SilentTlsListener) {
  platform::HttpLimits limits = update::ManifestLimits();
  limits.connect = 1500ms;
  std::string url = update_test::SilentUrl("https");
  auto start = std::chrono::steady_clock::now();
  auto response = platform::HttpGet(url, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text, "Get \"" + url + "\": TLS handshake did not finish within 1500 ms");
  EXPECT_LT(took, 30s);
}

// A closing program abandons a request at once wherever it hangs: no answer, a body that stalls
// or trickles at 2 bytes/s, a TLS handshake that never ends or trickles. The limits that held
// them before are the update phase's own (60 s, 10 min). The bound is far above what it takes
// and far below those.
TEST(HttpGet, StopAbandonsAHeldRequestAtOnce) {
  struct Row {
    const char* name;
    std::string url;
    std::string key;  // what the server counts once it holds the request
    platform::HttpLimits limits;
  };
  const std::vector<Row> rows = {
      {"no answer", HttpUrl("/hang?key=stop-hang"), "stop-hang", update::ManifestLimits()},
      {"body stalls", HttpUrl("/stall?bytes=10&key=stop-stall"), "stop-stall", update::DownloadLimits()},
      {"body at 2 bytes/s", HttpUrl("/trickle?every=500&key=stop-trickle"), "stop-trickle", update::DownloadLimits()},
      {"TLS handshake never ends", update_test::SilentUrl("https"), "silent", update::ManifestLimits()},
      {"TLS handshake trickles", update_test::TrickleTlsUrl(), "trickle-tls", update::DownloadLimits()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stopped = update_test::StopOnceHeld<base::Result<platform::HttpResponse>>(row.key, [&](std::stop_token stop) {
      platform::HttpLimits limits = row.limits;
      limits.stop = stop;
      return platform::HttpGet(row.url, limits);
    });
    EXPECT_TRUE(stopped.held) << "the server never held the request";
    ASSERT_FALSE(stopped.result.has_value()) << "an abandoned request hands on no answer";
    EXPECT_EQ(stopped.result.error().text, "Get \"" + row.url + "\": abandoned: the program is closing");
    EXPECT_LT(stopped.took, 10s);
  }

  // Stopped before it began: nothing is sent.
  std::stop_source closed;
  closed.request_stop();
  platform::HttpLimits limits = update::ManifestLimits();
  limits.stop = closed.get_token();
  const long before = update_test::Seen("stop-early");
  auto response = platform::HttpGet(HttpUrl("/hang?key=stop-early"), limits);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().text.substr(response.error().text.find("\": ") + 3), "abandoned: the program is closing");
  EXPECT_EQ(update_test::Seen("stop-early"), before);
}

// Bodies that are not held: announced or received beyond the cap, with the manifest's own cap
// and text.
TEST(HttpGet, BodyLimits) {
  platform::HttpLimits small = update::DownloadLimits();
  small.maxBody = 1 << 20;
  struct Row {
    const char* name;
    std::string url;
    platform::HttpLimits limits;
    std::string error;  // empty: the whole body arrives
  };
  std::string eightGiB = HttpUrl("/big?announce=8589934592");
  std::string unannounced = HttpUrl("/big?announce=4194304&unannounced=1");
  const Row rows[] = {
      {"8 GiB announced", eightGiB, update::DownloadLimits(), "Get \"" + eightGiB + "\": response larger than 256 MiB"},
      {"received beyond the cap", unannounced, small, "Get \"" + unannounced + "\": response larger than 1 MiB"},
      {"the cap itself is held", HttpUrl("/big?announce=1048576&unannounced=1"), small, ""},
      {"manifest announced beyond 1 MiB", HttpUrl("/big?announce=1048577"), update::ManifestLimits(),
       "manifest larger than 1 MiB"},
      {"manifest received beyond 1 MiB", HttpUrl("/big?announce=1048577&unannounced=1"), update::ManifestLimits(),
       "manifest larger than 1 MiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = platform::HttpGet(row.url, row.limits);
    if (row.error.empty()) {
      ASSERT_TRUE(response.has_value()) << response.error().text;
      EXPECT_FALSE(response->bodyError) << response->bodyError->text;
      EXPECT_EQ(response->body.size(), row.limits.maxBody);
    } else {
      ASSERT_FALSE(response.has_value()) << response->body.size() << " bytes held";
      EXPECT_EQ(response.error().text, row.error);
    }
  }
  // The manifest check reports the cap as its error.
  auto check = update::checkForUpdates(HttpUrl("/big?announce=2097152"), 16, update::ManifestLimits());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().text, "manifest larger than 1 MiB");
}

// A body that ends before its announced length is a transfer error, and the download reports
// it as such rather than as a wrong checksum.
TEST(HttpGet, ShortBodyIsATransferError) {
  std::string url = HttpUrl("/short");
  std::string text = "Get \"" + url + "\": connection closed after 10 of 1000 announced bytes";
  auto response = platform::HttpGet(url, update::DownloadLimits());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_EQ(response->bodyError->text, text);
  auto done = update::downloadAndReplace(update::DownloadInfo{url, std::string(64, '0')}, std::string("unused-target"),
                                         update::DownloadLimits());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, text);
}

TEST(ProxyFromEnvironment, Table) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;  // nullptr: direct
  };
  const Row rows[] = {
      {"none set", {}, "https://updates.example/v.json", nullptr},
      {"https takes HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "https://updates.example/v.json",
       "http://p:3128"},
      {"http takes HTTP_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "http://updates.example/v.json",
       "http://q:1"},
      {"lower case names", {{"https_proxy", "p:8080"}}, "https://updates.example/", "http://p:8080"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://u.example/",
       "http://up:1"},
      {"NO_PROXY domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example, example.org"}},
       "https://updates.example.org/",
       nullptr},
      {"NO_PROXY leading dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.org"}},
       "https://example.org/",
       nullptr},
      {"NO_PROXY is not a substring match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.org"}},
       "https://example.org/",
       "http://p:1"},
      {"NO_PROXY with port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org:8443"}},
       "https://example.org/",
       "http://p:1"},
      {"NO_PROXY star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://example.org/", nullptr},
      {"loopback never proxied",
       {{"HTTP_PROXY", "http://p:1"}},
       "http://127.0.0.1:18316/zorv-desktop/version.json",
       nullptr},
      {"localhost never proxied", {{"HTTP_PROXY", "http://p:1"}}, "http://LocalHost/x", nullptr},
      {"::1 never proxied", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/x", nullptr},
      {"top of 127/8 never proxied", {{"HTTP_PROXY", "http://p:1"}}, "http://127.255.255.254/x", nullptr},
      // Names that DNS resolves like any other, and numbers that are no loopback address.
      {"name under 127", {{"HTTP_PROXY", "http://p:1"}}, "http://127.zorv.test/x", "http://p:1"},
      {"name ending in 127 digits", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1.zorv.test/x", "http://p:1"},
      {"subdomain of localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://a.localhost/x", "http://p:1"},
      {"part over 255", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.256/x", "http://p:1"},
      {"three parts", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.1/x", "http://p:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = platform::ProxyFromEnvironment(row.url, [&](const char* name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    });
    if (row.proxy) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, row.proxy);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// The proxy that an HTTPS download would take with only HTTPS_PROXY set, to `value`.
base::Result<std::optional<platform::ProxyServer>> checkedHttpsProxy(const std::string& value) {
  return platform::CheckedProxy("https://updates.example/v.json", [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HTTPS_PROXY") return value;
    return std::nullopt;
  });
}

// Proxies with credentials or of other kinds: taken apart for the client, or refused with a
// text that names the proxy without its password.
TEST(CheckedProxy, Table) {
  const bool windows = ZORV_TEST_ON_WINDOWS;
  struct Row {
    const char* name;
    const char* proxy;
    bool used;
    const char* hostPort;  // when used; else a part of the error
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"plain", "http://proxy.example:3128", true, "proxy.example:3128", "", ""},
      {"bare host and port", "proxy.example:3128", true, "proxy.example:3128", "", ""},
      {"default port", "http://proxy.example", true, "proxy.example:80", "", ""},
      {"credentials, percent-decoded", "http://zorv:p%40ss%3Aw@proxy.example:3128", true, "proxy.example:3128", "zorv",
       "p@ss:w"},
      {"user without password", "http://zorv@proxy.example:3128", true, "proxy.example:3128", "zorv", ""},
      {"IPv6 proxy", "http://[fd00::1]:3128", true, "[fd00::1]:3128", "", ""},
      {"socks5", "socks5://zorv:secret@proxy.example:1080", !windows,
       windows ? "socks5 proxies are not supported" : "proxy.example:1080", windows ? "" : "zorv",
       windows ? "" : "secret"},
      {"socks5h default port", "socks5h://proxy.example", !windows,
       windows ? "socks5h proxies are not supported" : "proxy.example:1080", "", ""},
      {"https to the proxy", "https://proxy.example", !windows,
       windows ? "https proxies are not supported" : "proxy.example:443", "", ""},
      {"unknown scheme", "ftp://zorv:secret@proxy.example:21", false, "ftp proxies are not supported", "", ""},
      {"port out of range", "http://proxy.example:99999", false, "not a proxy URL", "", ""},
      {"broken escape", "http://zorv:sec%zzret@proxy.example:3128", false, "not a proxy URL", "", ""},
      {"no host", "http://zorv:secret@:3128", false, "not a proxy URL", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = checkedHttpsProxy(row.proxy);
    if (row.used) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->hostPort, row.hostPort);
      EXPECT_EQ((*got)->user, row.user);
      EXPECT_EQ((*got)->password, row.password);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().text.find(row.hostPort), std::string::npos) << got.error().text;
      EXPECT_EQ(got.error().text.find("secret"), std::string::npos) << got.error().text;
    }
  }
}

// The texts reach the log: no password in them, even from a value that does not parse, and
// no line longer than the cut of the outside text allows.
TEST(CheckedProxy, ErrorTextsHidePasswordsAndStayShort) {
  const std::string notUrl = ": not a proxy URL (scheme://[user:password@]host[:port])";
  const std::string longSecret(130000, 'S');
  const std::string longHost(130000, 'h');
  struct Row {
    const char* name;
    std::string proxy;
    std::string text;  // exact; empty: checked for its size only
  };
  const Row rows[] = {
      {"scheme after the credentials", "alice:S3cr3tPw@proxy://x", "proxy \"alice:***@proxy://x\"" + notUrl},
      {"no host", "http://alice:S3cr3tPw@:3128", "proxy \"http://alice:***@:3128\"" + notUrl},
      {"unescaped '/' and '@' in the password", "http://alice:S3/cr@tPw@x:99999",
       "proxy \"http://alice:***@x:99999\"" + notUrl},
      {"lone name as a token", "http://S3cr3tPw@[fd00::1:3128", "proxy \"http://***@[fd00::1:3128\"" + notUrl},
      {"unsupported scheme", "ftp://alice:S3cr3tPw@proxy.example:21",
       "proxy \"ftp://alice:***@proxy.example:21\": ftp proxies are not supported by this build"},
      {"long password", "http://alice:" + longSecret + "S3cr3tPw@:1", "proxy \"http://alice:***@:1\"" + notUrl},
      {"long host", "http://alice:S3cr3tPw@" + longHost + ":99999", ""},
      {"long scheme", std::string(130000, 'x') + "://alice:S3cr3tPw@p:21", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = checkedHttpsProxy(row.proxy);
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text;
    EXPECT_EQ(text.find("S3cr"), std::string::npos) << text.substr(0, 200);
    EXPECT_LE(text.size(), 2 * base::MaxOutsideText + 100);
    if (!row.text.empty()) {
      EXPECT_EQ(text, row.text);
    }
  }
}

// Run by CTest with HTTP_PROXY pointing at the loopback server, which answers proxy requests.
// 0.0.0.0 is no loopback name, so it is proxied; were it not, the direct attempt would stay
// on this machine.
TEST(ProxyFromEnvironment, RequestGoesThroughTheProxy) {
  if (!std::getenv("ZORV_TEST_PROXY_RUN")) GTEST_SKIP() << "runs as update_https_proxy";
  auto response = platform::HttpGet("http://0.0.0.0:9/echo?body=hello", update::ManifestLimits());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(Text(response->body), "proxied hello");
}

// Run by CTest with HTTP_PROXY naming credentials: the proxy asks for them and gets them.
TEST(CheckedProxy, CredentialsReachTheProxy) {
  if (!std::getenv("ZORV_TEST_PROXY_AUTH_RUN")) GTEST_SKIP() << "runs as update_https_proxy_auth";
  auto response = platform::HttpGet("http://0.0.0.0:9/proxy-auth", update::ManifestLimits());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(Text(response->body), "proxied zorv:p@ss:w");
}

}  // namespace
