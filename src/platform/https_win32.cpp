#include "platform/win32_util.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>

#include "platform/https.h"
#include "platform/proxy.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

std::string winhttpError(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n ? std::wstring(text, n) : L"";
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  if (!message.empty()) return win32::Narrow(message) + " (" + std::to_string(code) + ")";
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved (12007)";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server could not be made (12029)";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or closed (12030)";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not trusted or not valid (12175)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read (12152)";
    default: return win32::ErrorText(code) + " (" + std::to_string(code) + ")";
  }
}

int timeoutMs(std::chrono::milliseconds limit) {
  // WinHTTP reads 0 as "none" only for resolving; elsewhere a very large value stands for it.
  if (limit.count() <= 0) return -1;
  return static_cast<int>(std::min<long long>(limit.count(), 0x7fffffff));
}

}  // namespace

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits) {
  std::string prefix = "Get \"" + url + "\": ";
  if (!SplitUrl(url)) return base::Fail(prefix + "unsupported URL (only http and https are fetched)");
  std::wstring wurl = win32::Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return base::Fail(prefix + winhttpError(GetLastError()));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  InternetHandle session;
  if (auto proxy = ProxyFromEnvironment(url)) {
    // WinHTTP takes "host:port"; the scheme would be read as the host.
    std::string hostPort = proxy->substr(proxy->find("://") + 3);
    std::wstring wproxy = win32::Widen(hostPort.substr(0, hostPort.find('/')));
    session.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wproxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    session.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Before Windows 8.1 there is no automatic type: the configured proxy stands in for it.
    if (!session.h) {
      session.h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  if (!session.h) return base::Fail(prefix + winhttpError(GetLastError()));

  auto start = Clock::now();
  auto remaining = [&]() -> std::chrono::milliseconds {
    if (limits.total.count() <= 0) return std::chrono::milliseconds(0);
    auto left = limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::max(left, std::chrono::milliseconds(1));
  };
  // The limit for one wait: the stall limit, cut down to what is left of the whole exchange.
  auto waitLimit = [&]() {
    auto left = remaining();
    if (limits.stall.count() <= 0) return left;
    if (left.count() <= 0) return limits.stall;
    return std::min(left, limits.stall);
  };

  InternetHandle connection;
  connection.h = WinHttpConnect(session.h, host.c_str(), parts.nPort, 0);
  if (!connection.h) return base::Fail(prefix + winhttpError(GetLastError()));
  InternetHandle request;
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  request.h = WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!request.h) return base::Fail(prefix + winhttpError(GetLastError()));
  DWORD redirects = static_cast<DWORD>(limits.maxRedirects);
  WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  auto timedOut = [&](bool connected) {
    if (!connected) return "no connection within " + LimitText(limits.connect);
    if (limits.total.count() > 0 && Clock::now() - start >= limits.total) {
      return "no complete answer within " + LimitText(limits.total);
    }
    return "nothing received for " + LimitText(limits.stall);
  };
  int connectMs = timeoutMs(limits.connect);
  auto setWait = [&] {
    int wait = timeoutMs(waitLimit());
    WinHttpSetTimeouts(request.h, connectMs, connectMs, wait, wait);
    // The wait for the response's head has a limit of its own.
    DWORD head = static_cast<DWORD>(wait);
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
  };

  setWait();
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return base::Fail(prefix + timedOut(false));
    return base::Fail(prefix + winhttpError(code));
  }
  auto queryNumber = [&](DWORD what, DWORD& value) {
    DWORD size = sizeof value;
    return WinHttpQueryHeaders(request.h, what | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &value,
                               &size, WINHTTP_NO_HEADER_INDEX) != FALSE;
  };
  HttpResponse response;
  DWORD status = 0;
  setWait();
  if (!WinHttpReceiveResponse(request.h, nullptr)) {
    DWORD code = GetLastError();
    bool timeout = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
    // Some WinHTTPs start on the body before they return: a head that arrived is a response.
    if (timeout && queryNumber(WINHTTP_QUERY_STATUS_CODE, status) && status >= 200 && !(status >= 300 && status < 400)) {
      response.status = static_cast<long>(status);
      response.bodyError = base::Error{prefix + timedOut(true)};
      return response;
    }
    if (timeout) return base::Fail(prefix + timedOut(true));
    if (code == ERROR_WINHTTP_REDIRECT_FAILED) {
      return base::Fail(prefix + "stopped after " + std::to_string(limits.maxRedirects) + " redirects");
    }
    return base::Fail(prefix + winhttpError(code));
  }

  queryNumber(WINHTTP_QUERY_STATUS_CODE, status);
  response.status = static_cast<long>(status);
  DWORD length = 0;
  if (queryNumber(WINHTTP_QUERY_CONTENT_LENGTH, length)) response.body.reserve(std::min<DWORD>(length, 1u << 30));
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (;;) {
    setWait();
    DWORD got = 0;
    if (!WinHttpReadData(request.h, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
      DWORD code = GetLastError();
      bool timeout = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
      response.bodyError = base::Error{prefix + (timeout ? timedOut(true) : winhttpError(code))};
      break;
    }
    if (got == 0) break;
    response.body.insert(response.body.end(), chunk.begin(), chunk.begin() + got);
  }
  return response;
}

}  // namespace platform
