#pragma once
// URLs of the loopback server that the update tests' CTest fixture runs (serve.py).
#include <cstdio>
#include <string>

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

}  // namespace update_test
