#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<std::string> either(const GetEnv& getenv, const char* upper, const char* low) {
  for (const char* name : {upper, low}) {
    if (auto v = getenv(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0 ||
         (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

// NO_PROXY: comma-separated entries; "*" matches all; "name" or ".name" matches the name and
// its subdomains; an entry with ":port" matches only that port.
bool bypassed(const std::string& list, const UrlParts& url) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = lower(entry);
    std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') == std::string::npos && entry.find(':') == colon) {
      if (std::atoi(entry.c_str() + colon + 1) != url.port) continue;
      entry.resize(colon);
    }
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (url.host == entry) return true;
    if (url.host.size() > entry.size() && url.host.compare(url.host.size() - entry.size(), entry.size(), entry) == 0 &&
        url.host[url.host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UrlParts> SplitUrl(const std::string& url) {
  std::size_t colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    parts.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    std::size_t c = authority.rfind(':');
    parts.host = authority.substr(0, c);
    if (c != std::string::npos) port = authority.substr(c + 1);
  }
  parts.host = lower(parts.host);
  parts.port = port.empty() ? (parts.scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> ProxyFromEnvironment(const std::string& url, const GetEnv& getenv) {
  auto parts = SplitUrl(url);
  if (!parts || loopback(parts->host)) return std::nullopt;
  auto proxy = parts->scheme == "https" ? either(getenv, "HTTPS_PROXY", "https_proxy")
                                        : either(getenv, "HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  if (auto noProxy = either(getenv, "NO_PROXY", "no_proxy"); noProxy && bypassed(*noProxy, *parts)) {
    return std::nullopt;
  }
  // A bare "host:port" means an http proxy.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return proxy;
}

std::optional<std::string> ProxyFromEnvironment(const std::string& url) {
  return ProxyFromEnvironment(url, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace platform
