#include <curl/curl.h>

#include <strings.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/https.h"
#include "platform/proxy.h"

namespace platform {
namespace {

struct Transfer {
  HttpResponse response;
  long headStatus = 0;
  // Announced length of the response being received; the body is reserved once from it.
  std::size_t announced = 0;
  // The head of a response that is not followed as a redirect has arrived.
  bool headDone = false;
};

// A large download lands in fresh memory; with 4 KB pages, first-touch faults cost more than
// the transfer itself on some machines.
void preferHugePages(void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->response.body.empty() && t->announced > 0) {
    // Growing by doubling would need up to twice the file's size at once; a false claim can
    // cost no more than this cap in reserved space.
    t->response.body.reserve(std::min<std::size_t>(t->announced, std::size_t{1} << 30));
    t->announced = 0;
    preferHugePages(t->response.body.data(), t->response.body.capacity());
  }
  t->response.body.insert(t->response.body.end(), data, data + size * n);
  return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    std::size_t space = line.find(' ');
    t->headStatus = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    t->announced = 0;
  } else if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
    t->announced = static_cast<std::size_t>(std::strtoull(line.c_str() + 15, nullptr, 10));
  } else if (line == "\r\n" || line == "\n") {
    bool interim = t->headStatus >= 100 && t->headStatus < 200;
    bool redirect = t->headStatus >= 300 && t->headStatus < 400;
    if (!interim && !redirect) t->headDone = true;
  }
  return size * n;
}

}  // namespace

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpLimits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string prefix = "Get \"" + url + "\": ";
  if (!SplitUrl(url)) return base::Fail(prefix + "unsupported URL (only http and https are fetched)");

  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail(prefix + "cannot start the HTTP client");
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string proxy = ProxyFromEnvironment(url).value_or("");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(limits.maxRedirects));
  // An empty proxy also keeps libcurl from reading the environment by its own rules.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall.count() + 999) / 1000));
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Larger reads than the 16 KB default: a whole executable comes through here.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  curl_off_t connected = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_off_t elapsed = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &elapsed);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK) return std::move(t.response);

  std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (connected == 0 && !t.headDone && t.headStatus == 0) {
      reason = "no connection within " + LimitText(limits.connect);
    } else if (limits.total.count() > 0 && elapsed / 1000 >= limits.total.count()) {
      reason = "no complete answer within " + LimitText(limits.total);
    } else {
      reason = "nothing received for " + LimitText(limits.stall);
    }
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    reason = "stopped after " + std::to_string(limits.maxRedirects) + " redirects";
  }
  if (t.headDone) {
    t.response.bodyError = base::Error{prefix + reason};
    return std::move(t.response);
  }
  return base::Fail(prefix + reason);
}

}  // namespace platform
