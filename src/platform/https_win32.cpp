#include "platform/win32_util.h"

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stop_token>

#include "platform/https.h"
#include "platform/https_client.h"
#include "platform/proxy.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using http_text::Stage;

struct CloseInternetHandle {
  BOOL operator()(HINTERNET h) const { return WinHttpCloseHandle(h); }
};
using InternetHandle = win32::OwnedHandle<CloseInternetHandle>;

// One request in WinHTTP's asynchronous mode: its callbacks arrive on WinHTTP's threads, and
// the calling thread waits for each step with its own deadline. The synchronous mode's
// per-step time-outs restart with every byte, so a trickling server could hold it for ever.
struct Exchange {
  // One step finished: the fields below tell how.
  win32::Handle done{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  // The request and, once the callback is set, WinHTTP: the last of them to let go frees it.
  // Wine finishes a step that is under way before it lets go, so the request cannot wait.
  std::atomic<int> holders{1};
  void drop() {
    if (holders.fetch_sub(1) == 1) delete this;
  }
  DWORD finished = 0;                  // the callback status that ended the step
  DWORD error = 0;                     // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
  DWORD bytes = 0;                     // with READ_COMPLETE and DATA_AVAILABLE
  std::atomic<bool> connected{false};  // a TCP connection is up
  std::atomic<bool> sending{false};    // the request is going out: any TLS handshake is over
  std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(256 * 1024);
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  if (!ex) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: ex->connected = true; return;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: ex->sending = true; return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: ex->drop(); return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: ex->sending = true; break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: ex->bytes = length; break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: ex->bytes = *static_cast<DWORD*>(info); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: ex->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError; break;
    default: return;
  }
  ex->finished = status;
  SetEvent(ex->done.get());
}

std::string winhttpError(DWORD code) {
  std::string message = win32::ErrorText(code, GetModuleHandleW(L"winhttp.dll"));
  if (!message.empty()) return message + " (" + std::to_string(code) + ")";
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved (12007)";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "the connection to the server could not be made (12029)";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection to the server was reset or closed (12030)";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate is not trusted or not valid (12175)";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "the TLS handshake with the server failed (12157)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer could not be read (12152)";
    default: return win32::ErrorText(code) + " (" + std::to_string(code) + ")";
  }
}

// Our own deadlines bound every step; WinHTTP's let a step that our deadline abandoned end.
constexpr int winHttpStepLimitMs = 24 * 3600 * 1000;

// The proxy's own authentication scheme, strongest first, as WinHTTP's documentation picks it.
DWORD chooseAuthScheme(DWORD supported) {
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                       WINHTTP_AUTH_SCHEME_BASIC}) {
    if (supported & scheme) return scheme;
  }
  return 0;
}

// Sets the event that wakes a request's waits: the request is abandoned.
struct WakeOnStop {
  HANDLE event;
  void operator()() const { SetEvent(event); }
};

class Request {
 public:
  Request(const std::string& url, const HttpLimits& limits)
      : url_(url), limits_(limits), start_(Clock::now()), body_(url_, limits_, response_.body) {}

  ~Request() {
    handle_.reset();
    ex_->drop();
  }

  base::Result<HttpResponse> run(HINTERNET connection, const std::wstring& path, bool secure,
                                 const std::optional<ProxyServer>& proxy) {
    secure_ = secure;
    DWORD flags = secure ? WINHTTP_FLAG_SECURE : 0;
    handle_.reset(WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle_) return fail(winhttpError(GetLastError()));
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex_);
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    ex_->holders = 2;
    if (WinHttpSetStatusCallback(handle_.get(), onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      ex_->holders = 1;
      return fail(winhttpError(GetLastError()));
    }
    DWORD redirects = static_cast<DWORD>(limits_.maxRedirects);
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // WinHTTP's own limits end what is under way on its threads once ours have struck. Wine
    // reads some of the body on the calling thread: there the stall limit is WinHTTP's own.
    int connectMs = static_cast<int>(std::min<long long>(limits_.connect.count(), winHttpStepLimitMs));
    long long stepMs = winHttpStepLimitMs;
    if (limits_.total.count() > 0) stepMs = std::min<long long>(limits_.total.count() + 5000, stepMs);
    if (limits_.stall.count() > 0) stepMs = std::min<long long>(limits_.stall.count(), stepMs);
    WinHttpSetTimeouts(handle_.get(), connectMs, connectMs, static_cast<int>(stepMs), static_cast<int>(stepMs));
    DWORD head = static_cast<DWORD>(stepMs);
    WinHttpSetOption(handle_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);

    bool proxyAuthTried = false;
    for (;;) {
      if (!WinHttpSendRequest(handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              context)) {
        return fail(errorReason(GetLastError()));
      }
      if (auto err = step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) return fail(*err);
      if (!WinHttpReceiveResponse(handle_.get(), nullptr)) return fail(errorReason(GetLastError()));
      if (auto err = step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) return fail(*err);
      response_.status = static_cast<long>(queryNumber(WINHTTP_QUERY_STATUS_CODE).value_or(0));
      if (response_.status != 407 || !proxy || proxy->user.empty() || proxyAuthTried) break;
      // The proxy asks who we are: answer once with the credentials from its URL.
      proxyAuthTried = true;
      DWORD supported = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(handle_.get(), &supported, &first, &target)) break;
      DWORD scheme = chooseAuthScheme(supported);
      std::wstring user = win32::Widen(proxy->user), password = win32::Widen(proxy->password);
      if (!scheme || !WinHttpSetCredentials(handle_.get(), WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(),
                                            password.c_str(), nullptr)) {
        break;
      }
    }

    std::optional<std::uint64_t> announced = contentLength();
    if (announced) {
      if (base::Status ok = body_.Announce(*announced); !ok) return std::unexpected(ok.error());
      if (base::Status ok = body_.Reserve(); !ok) return std::unexpected(ok.error());
    }
    // Ask what has arrived, then read no more than that: Wine reads on the calling thread,
    // and for as long as it takes, whatever it was asked for beyond what it holds.
    for (;;) {
      if (!WinHttpQueryDataAvailable(handle_.get(), nullptr)) {
        response_.bodyError = base::Error{http_text::Prefix(url_) + errorReason(GetLastError())};
        break;
      }
      if (auto err = step(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)) {
        response_.bodyError = base::Error{http_text::Prefix(url_) + *err};
        break;
      }
      DWORD available = std::min<DWORD>(ex_->bytes, static_cast<DWORD>(ex_->chunk.size()));
      if (available == 0) {
        if (announced && response_.body.size() < *announced) {
          response_.bodyError =
              base::Error{http_text::Prefix(url_) + http_text::ShortBody(response_.body.size(), *announced)};
        }
        break;
      }
      if (!WinHttpReadData(handle_.get(), ex_->chunk.data(), available, nullptr)) {
        response_.bodyError = base::Error{http_text::Prefix(url_) + errorReason(GetLastError())};
        break;
      }
      if (auto err = step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) {
        response_.bodyError = base::Error{http_text::Prefix(url_) + *err};
        break;
      }
      DWORD got = ex_->bytes;
      if (got == 0) continue;
      if (base::Status ok = body_.Append(ex_->chunk.data(), got); !ok) return std::unexpected(ok.error());
    }
    // No part of an abandoned answer is handed on.
    if (abandoned_) return fail(http_text::Abandoned());
    return std::move(response_);
  }

 private:
  std::unexpected<base::Error> fail(const std::string& reason) const {
    return base::Fail(http_text::Prefix(url_) + reason);
  }

  // Waits for the step that was just started to end as `expected`; the error's reason otherwise.
  std::optional<std::string> step(DWORD expected) {
    auto connectEnd = start_ + limits_.connect + connectGrace;
    auto totalEnd = limits_.total.count() > 0 ? start_ + limits_.total : Clock::time_point::max();
    for (;;) {
      auto now = Clock::now();
      bool connecting = !ex_->sending.load();
      auto until = totalEnd;
      if (connecting) until = std::min(until, connectEnd);
      bool stallBinds = false;
      if (!connecting && limits_.stall.count() > 0 && now + limits_.stall < until) {
        until = now + limits_.stall;
        stallBinds = true;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      DWORD waitMs =
          until == Clock::time_point::max() ? INFINITE : static_cast<DWORD>(std::clamp<long long>(wait, 0, 0x7ffffffe));
      // While connecting, look again now and then: the handshake may end and the stage change.
      if (connecting) waitMs = std::min<DWORD>(waitMs, 250);
      // The step runs on WinHTTP's threads: abandoned, it is left to end there, and the
      // handles are closed here, by their owner, as after a time limit.
      HANDLE waits[] = {ex_->done.get(), wake_.get()};
      DWORD woken = WaitForMultipleObjects(2, waits, FALSE, waitMs);
      if (woken == WAIT_OBJECT_0) {
        if (ex_->finished == expected) return std::nullopt;
        return errorReason(ex_->error);
      }
      if (woken == WAIT_OBJECT_0 + 1) {
        abandoned_ = true;
        return http_text::Abandoned();
      }
      now = Clock::now();
      if (now < until) continue;
      if (now >= totalEnd) return http_text::TimedOut(stage(false), false, limits_.total);
      if (connecting) return http_text::TimedOut(stage(true), false, limits_.connect);
      if (stallBinds) return http_text::TimedOut(Stage::Answer, true, limits_.stall);
    }
  }

  // `connectLimitStruck`: our own limit on connecting ran out, a little after the one given to
  // WinHTTP for the TCP connection; so a connection was made, whether WinHTTP said so or not.
  Stage stage(bool connectLimitStruck) const {
    if (ex_->sending) return Stage::Answer;
    // Wine tells of the connection only after the TLS handshake, but has its addresses before.
    // WINHTTP_CONNECTION_INFO, which MinGW's headers lack: a size and two SOCKADDR_STORAGEs.
    struct alignas(8) {
      DWORD cbSize = 264;
      unsigned char addresses[256];
    } info;
    DWORD size = sizeof info;
    bool addressed = WinHttpQueryOption(handle_.get(), WINHTTP_OPTION_CONNECTION_INFO, &info, &size) != FALSE;
    if (!ex_->connected && !connectLimitStruck && !addressed) return Stage::Connecting;
    if (!secure_) return Stage::Answer;
    // Nor does Wine tell that the request went out before the answer's head is in: the
    // server's certificate shows that the handshake got that far.
    PCCERT_CONTEXT certificate = nullptr;
    size = sizeof certificate;
    if (WinHttpQueryOption(handle_.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) && certificate) {
      CertFreeCertificateContext(certificate);
      return Stage::Answer;
    }
    return Stage::Handshake;
  }

  std::string errorReason(DWORD code) const {
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      Stage now = stage(true);
      if (now != Stage::Answer) return http_text::TimedOut(now, false, limits_.connect);
      bool stalled = limits_.stall.count() > 0;
      return http_text::TimedOut(now, stalled, stalled ? limits_.stall : limits_.total);
    }
    if (code == ERROR_WINHTTP_REDIRECT_FAILED) return http_text::TooManyRedirects(limits_.maxRedirects);
    return winhttpError(code);
  }

  std::optional<std::uint64_t> queryNumber(DWORD what) const {
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(handle_.get(), what, WINHTTP_HEADER_NAME_BY_INDEX, text, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    wchar_t* end = nullptr;
    unsigned long long value = std::wcstoull(text, &end, 10);
    if (end == text) return std::nullopt;
    return value;
  }

  // The announced body length; none when the body is sent in chunks or until the close.
  std::optional<std::uint64_t> contentLength() const { return queryNumber(WINHTTP_QUERY_CONTENT_LENGTH); }

  // WinHTTP's own limit on the TCP connection is `connect`; ours strikes a little later, so
  // that the one that strikes tells which part of connecting hung.
  static constexpr std::chrono::milliseconds connectGrace{1000};

  std::string url_;
  HttpLimits limits_;
  Clock::time_point start_;
  bool secure_ = false;
  Exchange* ex_ = new Exchange;
  win32::Handle wake_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // After the event it sets, so that it is gone first.
  std::stop_callback<WakeOnStop> onStop_{limits_.stop, WakeOnStop{wake_.get()}};
  bool abandoned_ = false;
  InternetHandle handle_;
  HttpResponse response_;
  http_client::ResponseBody body_;
};

}  // namespace

bool ProxySchemeSupported(const std::string& scheme) {
  // WinHTTP talks to a proxy in plain HTTP only: no SOCKS, no TLS to the proxy.
  return scheme == "http";
}

namespace http_client {

base::Result<HttpResponse> Fetch(const std::string& url, const UrlParts&, const std::optional<ProxyServer>& proxy,
                                 const HttpLimits& limits) {
  std::string prefix = http_text::Prefix(url);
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
  if (proxy) {
    std::wstring named = win32::Widen(proxy->hostPort);
    session.reset(
        WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, named.c_str(), WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  } else {
    session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                              WINHTTP_FLAG_ASYNC));
    // Before Windows 8.1 there is no automatic type: the configured proxy stands in for it.
    if (!session) {
      session.reset(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
    }
  }
  if (!session) return base::Fail(prefix + winhttpError(GetLastError()));
  InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return base::Fail(prefix + winhttpError(GetLastError()));
  // Declared after the handles it uses, so that it is closed first.
  Request request(url, limits);
  return request.run(connection.get(), path, parts.nScheme == INTERNET_SCHEME_HTTPS, proxy);
}

}  // namespace http_client
}  // namespace platform
