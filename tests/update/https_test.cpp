// The HTTP(S) client on loopback: untrusted certificates, redirects, time limits, proxies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/https.h"
#include "platform/proxy.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/self_replace.h"

namespace {

using namespace std::chrono_literals;
using update_test::HttpsUrl;
using update_test::HttpUrl;

std::string Text(const std::vector<std::uint8_t>& body) { return std::string(body.begin(), body.end()); }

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

// The download has no whole-exchange limit, only the stall limit: headers and a few bytes, then silence.
TEST(HttpGet, StalledDownloadHitsTheStallLimit) {
  platform::HttpLimits limits = update::DownloadLimits();
  EXPECT_EQ(limits.total.count(), 0);
  limits.stall = 1s;
  auto response = platform::HttpGet(HttpUrl("/stall?bytes=10"), limits);
  ASSERT_TRUE(response.has_value()) << "the response's head arrived: " << response.error().text;
  ASSERT_TRUE(response->bodyError.has_value());
  EXPECT_NE(response->bodyError->text.find("nothing received for 1 s"), std::string::npos) << response->bodyError->text;

  // update() reports it as a failed read of the body, with nothing written.
  update::DownloadInfo download{HttpUrl("/stall?bytes=10"), std::string(64, '0')};
  auto done = update::update(download, std::string("unused-target"), limits);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().text.find("nothing received"), std::string::npos) << done.error().text;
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
      {"https takes HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "https://updates.example/v.json", "http://p:3128"},
      {"http takes HTTP_PROXY", {{"HTTPS_PROXY", "http://p:3128"}, {"HTTP_PROXY", "http://q:1"}},
       "http://updates.example/v.json", "http://q:1"},
      {"lower case names", {{"https_proxy", "p:8080"}}, "https://updates.example/", "http://p:8080"},
      {"upper case wins", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://u.example/",
       "http://up:1"},
      {"NO_PROXY domain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.example, example.org"}},
       "https://updates.example.org/", nullptr},
      {"NO_PROXY leading dot", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.org"}}, "https://example.org/",
       nullptr},
      {"NO_PROXY is not a substring match", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample.org"}},
       "https://example.org/", "http://p:1"},
      {"NO_PROXY with port", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org:8443"}},
       "https://example.org/", "http://p:1"},
      {"NO_PROXY star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://example.org/", nullptr},
      {"loopback never proxied", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:18316/zorv-desktop/version.json",
       nullptr},
      {"localhost never proxied", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost/x", nullptr},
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

// Run by CTest with HTTP_PROXY pointing at the loopback server, which answers proxy requests.
// 0.0.0.0 is no loopback name, so it is proxied; were it not, the direct attempt would stay
// on this machine.
TEST(ProxyFromEnvironment, RequestGoesThroughTheProxy) {
  if (!std::getenv("ZORV_TEST_PROXY_RUN")) GTEST_SKIP() << "runs as update_https_proxy";
  auto response = platform::HttpGet("http://0.0.0.0:9/echo?body=hello", update::ManifestLimits());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(Text(response->body), "proxied hello");
}

}  // namespace
