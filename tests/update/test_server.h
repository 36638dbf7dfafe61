#pragma once
// URLs of the loopback server that the update tests' CTest fixture runs (serve.py).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/https.h"

namespace update_test {

inline std::string HttpUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ZORV_TEST_HTTP_PORT) + path;
}

inline std::string HttpsUrl(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(ZORV_TEST_HTTPS_PORT) + path;
}

// A listener that accepts and never sends a byte.
inline std::string SilentUrl(const std::string& scheme) {
  return scheme + "://127.0.0.1:" + std::to_string(ZORV_TEST_SILENT_PORT) + "/zorv-desktop/version.json";
}

// A TLS server that sends its side of the handshake one byte every 300 ms.
inline std::string TrickleTlsUrl() {
  return "https://127.0.0.1:" + std::to_string(ZORV_TEST_TRICKLE_TLS_PORT) + "/zorv-desktop/version.json";
}

// The same server on its mirror port: `url` (one of the http port's) as a second host serves it.
inline std::string OnMirror(std::string url) {
  const std::string http = std::to_string(ZORV_TEST_HTTP_PORT);
  std::size_t at = url.find("127.0.0.1:" + http);
  if (at != std::string::npos) url.replace(at + 10, http.size(), std::to_string(ZORV_TEST_MIRROR_PORT));
  return url;
}

// /echo answering `status` with exactly `body`.
inline std::string EchoUrl(const std::string& body, int status = 200) {
  std::string encoded;
  for (unsigned char c : body) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += hex;
  }
  return HttpUrl("/echo?status=" + std::to_string(status) + "&body=" + encoded);
}

// How many requests with `key` the server has held so far (serve.py's /seen); -1 when it does
// not say.
inline long Seen(const std::string& key) {
  auto answer = platform::HttpGet(HttpUrl("/seen?key=" + key), platform::HttpLimits{});
  if (!answer || answer->bodyError || answer->status != 200) return -1;
  return std::atol(std::string(answer->body.begin(), answer->body.end()).c_str());
}

// What StopOnceHeld saw.
template <typename Result>
struct Stopped {
  Result result;
  bool held = false;                           // the server held the request before the stop
  std::chrono::steady_clock::duration took{};  // from the stop to the return
};

// Runs `request(stop)` on a thread of its own, and stops it once the server holds one more
// request with `key` than before (or after 60 s without).
template <typename Result, typename Request>
Stopped<Result> StopOnceHeld(const std::string& key, Request request) {
  const long before = Seen(key);
  Stopped<Result> out{base::Fail("not run")};
  std::stop_source close;
  std::jthread running([&] { out.result = request(close.get_token()); });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(out.held = before >= 0 && Seen(key) > before) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stopped = std::chrono::steady_clock::now();
  close.request_stop();
  running.join();
  out.took = std::chrono::steady_clock::now() - stopped;
  return out;
}

}  // namespace update_test
