#pragma once
// Which proxy a request takes, from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case).
#include <functional>
#include <optional>
#include <string>

namespace platform {

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// The proxy URL for a request to `url`, or nothing for a direct connection. Requests to
// loopback hosts never take a proxy.
std::optional<std::string> ProxyFromEnvironment(const std::string& url, const GetEnv& getenv);
std::optional<std::string> ProxyFromEnvironment(const std::string& url);

// Scheme, host (without brackets) and port of an absolute http(s) URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlParts> SplitUrl(const std::string& url);

}  // namespace platform
