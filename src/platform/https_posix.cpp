#include <curl/curl.h>

#include <strings.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stop_token>

#include "platform/https.h"
#include "platform/https_client.h"
#include "platform/proxy.h"

namespace platform {
namespace {

using http_text::Stage;

struct Transfer {
  Transfer(const std::string& url, const HttpLimits& limits)
      : maxBody(limits.maxBody), body(url, limits, response.body) {}
  std::size_t maxBody;
  HttpResponse response;
  http_client::ResponseBody body;
  long headStatus = 0;
  // Announced length of the response being received.
  std::size_t announced = 0;
  // The head of a response that is not followed as a redirect has arrived.
  bool headDone = false;
  // Why the transfer was ended from a callback: the body cannot be held.
  std::optional<base::Error> fault;
};

// A large download lands in fresh memory; with 4 KB pages, first-touch faults cost more than
// the transfer itself on some machines.
void preferHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t hugePage = 2u << 20;
  auto start = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Returning less than was handed in makes libcurl end the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t got = size * n;
  bool reserved = t->body.Reserved();
  if (base::Status stored = t->body.Append(reinterpret_cast<const std::uint8_t*>(data), got); !stored) {
    t->fault = stored.error();
    return 0;
  }
  // The first bytes went into the room reserved for the whole body; the rest is untouched yet.
  if (!reserved && t->body.Reserved()) preferHugePages(t->response.body.data(), t->response.body.capacity());
  return got;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    std::size_t space = line.find(' ');
    t->headStatus = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    t->announced = 0;
  } else if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
    unsigned long long length = std::strtoull(line.c_str() + 15, nullptr, 10);
    t->announced = length > t->maxBody ? t->maxBody + 1 : static_cast<std::size_t>(length);
  } else if (line == "\r\n" || line == "\n") {
    bool interim = t->headStatus >= 100 && t->headStatus < 200;
    bool redirect = t->headStatus >= 300 && t->headStatus < 400;
    if (!interim && !redirect) {
      if (base::Status announced = t->body.Announce(t->announced); !announced) {
        t->fault = announced.error();
        return 0;
      }
      t->headDone = true;
    }
  }
  return size * n;
}

// How a transfer on the multi interface ended.
struct Performed {
  CURLcode code = CURLE_OK;
  bool stopped = false;
  // The multi interface itself failed (curl_multi_strerror); `code` means nothing then.
  const char* multiError = nullptr;
};

// curl_easy_perform, except that a stop ends the transfer at once: curl_multi_poll sleeps until
// a socket, a time limit or curl_multi_wakeup (from the stop's callback) wakes it, where the
// easy interface would notice a stop only at its next progress callback.
Performed perform(CURL* curl, std::stop_token stop) {
  Performed out;
  CURLM* multi = curl_multi_init();
  if (!multi) return {CURLE_OUT_OF_MEMORY};
  if (CURLMcode added = curl_multi_add_handle(multi, curl); added != CURLM_OK) {
    curl_multi_cleanup(multi);
    return {CURLE_OK, false, curl_multi_strerror(added)};
  }
  {
    // Gone before the multi handle is: a late stop never wakes a freed handle.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode step = curl_multi_perform(multi, &running);
      if (step == CURLM_OK && running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) out.code = message->data.result;
        }
        break;
      }
      // A wake-up that comes between this look and the poll is kept for the poll.
      if (step == CURLM_OK && stop.stop_requested()) {
        out.stopped = true;
        break;
      }
      // libcurl shortens the wait to its own next time limit.
      if (step == CURLM_OK) step = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (step != CURLM_OK) {
        out.multiError = curl_multi_strerror(step);
        break;
      }
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return out;
}

}  // namespace

bool ProxySchemeSupported(const std::string& scheme) {
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

namespace http_client {

base::Result<HttpResponse> Fetch(const std::string& url, const UrlParts& parts, const std::optional<ProxyServer>& proxy,
                                 const HttpLimits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string prefix = http_text::Prefix(url);
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail(prefix + "cannot start the HTTP client");
  Transfer t(url, limits);
  char errbuf[CURL_ERROR_SIZE] = {};
  // An empty proxy also keeps libcurl from reading the environment by its own rules.
  std::string proxyUrl = proxy ? proxy->scheme + "://" + proxy->hostPort : "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
  curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl.c_str());
  if (proxy && !proxy->user.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall.count() + 999) / 1000));
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A stop during the name lookup leaves the lookup's thread to end by itself, unwaited for.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  // Larger reads than the 16 KB default: a whole executable comes through here.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  Performed performed = perform(curl, limits.stop);
  if (performed.stopped || performed.multiError) {
    curl_easy_cleanup(curl);
    return base::Fail(prefix + (performed.stopped ? http_text::Abandoned() : std::string(performed.multiError)));
  }
  CURLcode code = performed.code;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  // The connect time is only set once TLS is up too; a local port shows the TCP connection.
  long localPort = 0;
  curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &localPort);
  bool connected = localPort != 0;
  curl_off_t secured = 0;
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_off_t expected = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK) return std::move(t.response);
  if (t.fault) return std::unexpected(*t.fault);

  std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // The TLS handshake is part of connecting; a proxy's own handshake is not counted apart.
    Stage stage = Stage::Answer;
    if (!connected && !t.headDone && t.headStatus == 0) stage = Stage::Connecting;
    if (connected && secured == 0 && parts.scheme == "https" && t.headStatus == 0) stage = Stage::Handshake;
    bool connectStruck = stage != Stage::Answer && (limits.total.count() <= 0 || limits.connect < limits.total);
    // libcurl names the low-speed limit "too slow"; every other time-out is the whole limit.
    bool stalled =
        limits.stall.count() > 0 && (limits.total.count() <= 0 || reason.find("too slow") != std::string::npos);
    if (connectStruck) {
      reason = http_text::TimedOut(stage, false, limits.connect);
    } else if (stalled) {
      reason = http_text::TimedOut(stage, true, limits.stall);
    } else {
      reason = http_text::TimedOut(stage, false, limits.total);
    }
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    reason = http_text::TooManyRedirects(limits.maxRedirects);
  } else if (code == CURLE_PARTIAL_FILE && expected >= 0) {
    reason = http_text::ShortBody(t.response.body.size(), static_cast<std::uint64_t>(expected));
  }
  if (t.headDone) {
    t.response.bodyError = base::Error{prefix + reason};
    return std::move(t.response);
  }
  return base::Fail(prefix + reason);
}

}  // namespace http_client
}  // namespace platform
