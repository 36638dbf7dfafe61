#pragma once
// Which proxy a request takes, from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either letter case).
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

using GetEnv = std::function<std::optional<std::string>(const char*)>;

// The proxy URL for a request to `url`, or nothing for a direct connection. Requests to
// loopback hosts (localhost, ::1, numeric 127.0.0.0/8) never take a proxy.
std::optional<std::string> ProxyFromEnvironment(const std::string& url, const GetEnv& getenv);
std::optional<std::string> ProxyFromEnvironment(const std::string& url);

// A proxy URL taken apart: "http://user:secret@proxy.example:3128".
struct ProxyServer {
  std::string scheme;    // lower case
  std::string hostPort;  // "proxy.example:3128"; the port defaults by scheme
  std::string user;      // percent-decoded; empty when the URL names none
  std::string password;  // percent-decoded
};
// Nothing when the URL is malformed (no host, a bad port, a bad percent escape).
std::optional<ProxyServer> SplitProxy(const std::string& proxyUrl);

// A proxy value as texts may show it: credentials masked ("user:***@"), even where the value
// does not parse, then cut like any text from outside.
std::string ShownProxy(const std::string& proxyUrl);

// Whether this build's HTTP client can talk to a proxy of `scheme` (each client says).
bool ProxySchemeSupported(const std::string& scheme);

// The proxy for a request to `url`, taken apart; an error with a clear text when the
// environment names a proxy that cannot be used, so that the request is not sent around it.
base::Result<std::optional<ProxyServer>> CheckedProxy(const std::string& url, const GetEnv& getenv);
base::Result<std::optional<ProxyServer>> CheckedProxy(const std::string& url);

// Scheme, host (without brackets) and port of an absolute http(s) URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<UrlParts> SplitUrl(const std::string& url);

}  // namespace platform
