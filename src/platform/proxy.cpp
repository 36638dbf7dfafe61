#include "platform/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/log.h"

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

// Four decimal parts of 0..255, the first 127.
bool loopbackIpv4(const std::string& host) {
  int parts = 0;
  std::size_t at = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    while (at + digits < host.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(host[at + digits]))) {
      value = value * 10 + (host[at + digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255 || (parts == 0 && value != 127)) return false;
    at += digits;
    if (++parts < 4) {
      if (at >= host.size() || host[at] != '.') return false;
      ++at;
    }
  }
  return at == host.size();
}

// Only names that cannot leave the machine: a name that merely starts with "127." or ends in
// ".localhost" is resolved by DNS like any other.
bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || loopbackIpv4(host);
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

std::optional<std::string> processEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexDigit(text[i + 1]);
    int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string defaultProxyPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme.rfind("socks", 0) == 0) return "1080";
  return "";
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
  return ProxyFromEnvironment(url, processEnvironment);
}

std::optional<ProxyServer> SplitProxy(const std::string& proxyUrl) {
  std::size_t colon = proxyUrl.find("://");
  if (colon == std::string::npos) return std::nullopt;
  ProxyServer proxy;
  proxy.scheme = lower(proxyUrl.substr(0, colon));
  // A scheme is a letter, then letters, digits, '+', '-' or '.'; anything else means the
  // "://" belongs to some other part (often a password written without escapes).
  if (proxy.scheme.empty() || !std::isalpha(static_cast<unsigned char>(proxy.scheme[0])) ||
      proxy.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = colon + 3;
  std::size_t end = proxyUrl.find_first_of("/?#", start);
  std::string authority = proxyUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    std::size_t sep = userInfo.find(':');
    auto user = percentDecoded(userInfo.substr(0, sep));
    auto password = percentDecoded(sep == std::string::npos ? "" : userInfo.substr(sep + 1));
    if (!user || !password) return std::nullopt;
    proxy.user = *user;
    proxy.password = *password;
  }
  std::string host = authority;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (port.empty()) port = defaultProxyPort(proxy.scheme);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) == 0 || std::atoi(port.c_str()) > 65535) {
    return std::nullopt;
  }
  proxy.hostPort = host + ":" + port;
  return proxy;
}

std::string ShownProxy(const std::string& proxyUrl) {
  std::string shown = proxyUrl;
  // Everything before the last '@' may be credentials, whether or not the value parses: a
  // password may hold '/', '@' or "://" unescaped.
  if (std::size_t at = shown.rfind('@'); at != std::string::npos) {
    std::size_t scheme = shown.find("://");
    std::size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    std::size_t colon = shown.find(':', start);
    // A lone name may be a token; a name before a password is kept to tell accounts apart.
    std::size_t keep = colon < at && colon > start ? colon + 1 : start;
    shown.replace(keep, at - keep, "***");
  }
  // Masked before the cut, so that a cut can never leave the password's start in view.
  return base::Clip(shown);
}

base::Result<std::optional<ProxyServer>> CheckedProxy(const std::string& url, const GetEnv& getenv) {
  auto chosen = ProxyFromEnvironment(url, getenv);
  if (!chosen) return std::nullopt;
  std::string shown = ShownProxy(*chosen);
  auto proxy = SplitProxy(*chosen);
  if (!proxy) return base::Fail("proxy \"" + shown + "\": not a proxy URL (scheme://[user:password@]host[:port])");
  if (!ProxySchemeSupported(proxy->scheme)) {
    return base::Fail("proxy \"" + shown + "\": " + base::Clip(proxy->scheme) +
                      " proxies are not supported by this build");
  }
  return proxy;
}

base::Result<std::optional<ProxyServer>> CheckedProxy(const std::string& url) {
  return CheckedProxy(url, processEnvironment);
}

}  // namespace platform
