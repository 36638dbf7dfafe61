// The manifest check against a real HTTP server on loopback: decoding rules, outcomes and log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/build_platform.h"
#include "support/capture_log.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/rollout.h"

namespace {

using namespace std::chrono_literals;

enum class Outcome { NoUpdate, Waits, Update, Error };

struct Row {
  const char* name;
  std::string body;
  int status;
  Outcome outcome;
  // The entry's Url for Update, a part of the error text for Error, the log's line for Waits.
  std::string detail;
};

// One entry per platform name, so a row shows which one this build took.
std::string Entries(const std::string& extra = "") {
  return R"({"windows": {"url": "http://w/17.exe", "checksum": "aa"}, "linux": {"url": "http://l/17", "checksum": "aa"})" +
         extra + "}";
}
std::string Own() {
  return std::string(platform::PlatformName) == "windows" ? "http://w/17.exe" : "http://l/17";
}
std::string NoDownload() {
  return std::string("no download available for ") + platform::PlatformName;
}

std::vector<Row> Rows() {
  std::string key = platform::PlatformName;
  std::string capitalised = key;
  capitalised[0] = static_cast<char>(capitalised[0] - 'a' + 'A');
  return {
      {"own version", R"({"version": 16})", 200, Outcome::NoUpdate, ""},
      {"own version with downloads", R"({"version": 16, "download": )" + Entries() + "}", 200, Outcome::NoUpdate, ""},
      {"lower version is an update", R"({"version": 15, "download": )" + Entries() + "}", 200, Outcome::Update, Own()},
      {"higher version", R"({"version": 17, "download": )" + Entries() + "}", 200, Outcome::Update, Own()},
      {"missing version counts as 0", R"({"download": )" + Entries() + "}", 200, Outcome::Update, Own()},
      {"null version counts as 0", R"({"version": null, "download": )" + Entries() + "}", 200, Outcome::Update, Own()},
      {"version as a string", R"({"version": "16"})", 200, Outcome::Error, "version"},
      {"version 16.0", R"({"version": 16.0})", 200, Outcome::Error, "version"},
      {"version 1.6e1", R"({"version": 1.6e1})", 200, Outcome::Error, "version"},
      {"version true", R"({"version": true})", 200, Outcome::Error, "version"},
      {"largest int64", R"({"version": 9223372036854775807, "download": )" + Entries() + "}", 200, Outcome::Update,
       Own()},
      {"smallest int64", R"({"version": -9223372036854775808, "download": )" + Entries() + "}", 200, Outcome::Update,
       Own()},
      {"beyond int64", R"({"version": 9223372036854775808})", 200, Outcome::Error, "version"},
      {"below int64", R"({"version": -9223372036854775809})", 200, Outcome::Error, "version"},
      {"letter case of members",
       R"({"VERSION": 17, "Download": {")" + key + R"(": {"URL": "http://x/y", "CheckSum": "ab"}}})", 200,
       Outcome::Update, "http://x/y"},
      {"platform names are exact", R"({"version": 17, "download": {")" + capitalised + R"(": {"url": "http://x/y"}}})",
       200, Outcome::Error, NoDownload()},
      {"no entry for this platform", R"({"version": 17, "download": {"other": {"url": "http://x/y"}}})", 200,
       Outcome::Error, NoDownload()},
      {"empty url", R"({"version": 17, "download": {")" + key + R"(": {"url": "", "checksum": "ab"}}})", 200,
       Outcome::Error, NoDownload()},
      {"null entry", R"({"version": 17, "download": {")" + key + R"(": null}})", 200, Outcome::Error, NoDownload()},
      {"null download", R"({"version": 17, "download": null})", 200, Outcome::Error, NoDownload()},
      {"no download member", R"({"version": 17})", 200, Outcome::Error, NoDownload()},
      {"whole body null", "null", 200, Outcome::Error, NoDownload()},
      {"missing checksum is still an update",
       R"({"version": 17, "download": {")" + key + R"(": {"url": "http://x/y"}}})", 200, Outcome::Update, "http://x/y"},
      {"null checksum", R"({"version": 17, "download": {")" + key + R"(": {"url": "http://x/y", "checksum": null}}})",
       200, Outcome::Update, "http://x/y"},
      {"other members anywhere are skipped",
       R"({"notes": [1, {"a": null}], "version": 17, "download": {")" + key +
           R"(": {"url": "http://x/y", "size": 3, "extra": {"deep": [true]}}, "mac": {"url": "http://m"}}})",
       200, Outcome::Update, "http://x/y"},
      {"wrong type in another platform's entry",
       R"({"version": 17, "download": {")" + key + R"(": {"url": "http://x/y"}, "mac": {"url": 5}}})", 200,
       Outcome::Error, "url"},
      {"download of the wrong type", R"({"version": 17, "download": []})", 200, Outcome::Error, "download"},
      {"entry of the wrong type", R"({"version": 17, "download": {")" + key + R"(": "http://x/y"}})", 200,
       Outcome::Error, "download entry"},
      {"url of the wrong type", R"({"version": 17, "download": {")" + key + R"(": {"url": 5}}})", 200, Outcome::Error,
       "url"},
      {"body that is an array", R"([{"version": 16}])", 200, Outcome::Error, "manifest"},
      {"only the first value is read", R"({"version": 16} {"version": 17} trailing words)", 200, Outcome::NoUpdate, ""},
      {"empty body", "", 200, Outcome::Error, "manifest"},
      {"truncated object", R"({"version": 16, )", 200, Outcome::Error, "manifest"},
      {"404 with an HTML page", "<html><body><h1>404 Not Found</h1></body></html>", 404, Outcome::Error, "manifest"},
      {"500 with a valid manifest is used", R"({"version": 16})", 500, Outcome::NoUpdate, ""},
      {"rollout 100 is every machine", R"({"version": 17, "rollout": 100, "download": )" + Entries() + "}", 200,
       Outcome::Update, Own()},
      {"null rollout counts as 100", R"({"version": 17, "rollout": null, "download": )" + Entries() + "}", 200,
       Outcome::Update, Own()},
      // The table's machine has no identity: it comes last.
      {"rollout 99 leaves out a machine without identity",
       R"({"version": 17, "Rollout": 99, "download": )" + Entries() + "}", 200, Outcome::Waits,
       "Version 17 is offered to 99 % of machines; this one waits"},
      {"rollout 0", R"({"version": 17, "rollout": 0})", 200, Outcome::Error,
       "manifest: \"rollout\" 0 is not a whole percentage from 1 to 100"},
      {"rollout 101", R"({"version": 17, "rollout": 101})", 200, Outcome::Error, "\"rollout\" 101 is not"},
      {"rollout -5", R"({"version": 17, "rollout": -5})", 200, Outcome::Error, "\"rollout\" -5 is not"},
      {"rollout 25.0", R"({"version": 17, "rollout": 25.0})", 200, Outcome::Error, "\"rollout\" 25.0 is not"},
      {"rollout as a string", R"({"version": 17, "rollout": "25"})", 200, Outcome::Error,
       "manifest: \"rollout\" is string, not a number"},
      {"urls of the wrong type",
       R"({"version": 17, "download": {")" + key + R"(": {"url": "http://x/y", "urls": "http://z"}}})", 200,
       Outcome::Error, "manifest: \"urls\" is string, not an array"},
      {"a further url of the wrong type",
       R"({"version": 17, "download": {")" + key + R"(": {"url": "http://x/y", "urls": ["http://z", 5]}}})", 200,
       Outcome::Error, "manifest: a download URL is number, not a string"},
  };
}

// Checks a check's result against a row's outcome and adds the line that ends its log, if any.
void ExpectOutcome(const base::Result<std::optional<update::DownloadInfo>>& result, Outcome outcome,
                   const std::string& detail, std::vector<std::string>& lines) {
  switch (outcome) {
    case Outcome::NoUpdate:
    case Outcome::Waits:
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_FALSE(result->has_value());
      lines.push_back(outcome == Outcome::Waits ? detail : "No updates available");
      break;
    case Outcome::Update:
      ASSERT_TRUE(result.has_value()) << result.error().text;
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->Url, detail);
      break;
    case Outcome::Error:
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().text.find(detail), std::string::npos) << result.error().text;
      break;
  }
}

TEST(CheckForUpdates, ManifestTable) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    testing_support::CapturedLog log;
    auto result = update::checkForUpdates(update_test::EchoUrl(row.body, row.status), 16, update::ManifestLimits());
    std::vector<std::string> lines{"Checking for updates"};
    ExpectOutcome(result, row.outcome, row.detail, lines);
    EXPECT_EQ(log.Messages(), lines);
  }
}

TEST(CheckForUpdates, EntryIsCopiedWhole) {
  std::string body = R"({"version": 3, "download": {")" + std::string(platform::PlatformName) +
                     R"(": {"url": "http://h/new", "checksum": "ABCdef"}}})";
  auto result = update::checkForUpdates(update_test::EchoUrl(body), 16, update::ManifestLimits());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->Url, "http://h/new");
  EXPECT_EQ((*result)->Checksum, "ABCdef");
}

// "urls" beside "url": in order, a null adding nothing, a repeated member counting as the last.
TEST(DecodeManifest, FurtherUrls) {
  std::string key = platform::PlatformName;
  std::string body = R"({"version": 17, "download": {")" + key +
                     R"(": {"url": "http://a/1", "urls": ["http://b/1"], "URLs": ["http://c/1", null, "http://d/1"]},
                     "other": {"url": "http://o/1"}}})";
  auto info = update::decodeManifest(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(info.has_value()) << info.error().text;
  EXPECT_EQ(info->Download[key].Url, "http://a/1");
  EXPECT_EQ(info->Download[key].Urls, (std::vector<std::string>{"http://c/1", "http://d/1"}));
  EXPECT_TRUE(info->Download["other"].Urls.empty());
  EXPECT_EQ(info->Rollout, 100);
}

std::string Host(const std::string& url) {
  return update::urlHost(url);
}

// Several manifest URLs, tried in order: the loopback server on its two ports, a port where
// nothing listens and its https port, whose certificate nobody trusts.
TEST(CheckForUpdates, MirrorTable) {
  const std::string refused = "http://127.0.0.1:9/zorv-desktop/version.json";
  const std::string untrusted = update_test::HttpsUrl("/echo?body=%7B%22version%22%3A16%7D");
  const std::string page404 = update_test::EchoUrl("<html><body>Not Found</body></html>", 404);
  const std::string notJson = update_test::OnMirror(update_test::EchoUrl("Service Unavailable"));
  const std::string own = update_test::OnMirror(update_test::EchoUrl(R"({"version": 16})"));
  const std::string newer500 = update_test::EchoUrl(R"({"version": 17, "download": )" + Entries() + "}", 500);
  const std::string noEntry = update_test::EchoUrl(R"({"version": 17})");
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    Outcome outcome;
    std::string detail;      // as in the manifest table
    std::size_t failedUrls;  // how many URLs got a line of their own
  };
  const Row rows[] = {
      {"refused, a 404 page, then a manifest", {refused, page404, own}, Outcome::NoUpdate, "", 2},
      {"TLS failure, no JSON, then a 500 that decodes", {untrusted, notJson, newer500}, Outcome::Update, Own(), 2},
      {"every URL fails: the last failure", {refused, untrusted, page404}, Outcome::Error, "manifest: ", 2},
      {"the first manifest is taken as it stands", {noEntry, own}, Outcome::Error, NoDownload(), 0},
      {"a mirror that is never needed", {own, refused}, Outcome::NoUpdate, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::CapturedLog log;
    auto result = update::checkForUpdates(row.urls, 16, update::ManifestLimits());
    std::vector<std::string> messages = log.Messages();
    ASSERT_GT(messages.size(), row.failedUrls);
    EXPECT_EQ(messages.front(), "Checking for updates");
    for (std::size_t i = 0; i < row.failedUrls; ++i) {
      const std::string& line = messages[1 + i];
      std::string start = "Update check at " + Host(row.urls[i]) + " failed: ";
      std::string end = "; trying " + Host(row.urls[i + 1]);
      EXPECT_TRUE(line.starts_with(start) && line.ends_with(end)) << line;
    }
    std::vector<std::string> last;
    ExpectOutcome(result, row.outcome, row.detail, last);
    EXPECT_EQ(std::vector(messages.begin() + 1 + row.failedUrls, messages.end()), last);
  }
  EXPECT_EQ(Host(refused), "127.0.0.1:9");
  EXPECT_EQ(Host("https://user:secret@updates.zorv.test/zorv-desktop/version.json"), "updates.zorv.test");
  EXPECT_EQ(Host("https://[::1]:8443?x"), "[::1]:8443");
}

// URLs that accept and never answer share the whole check's limit: each gets an equal part of
// the time left, so one that hangs leaves the next its part, and the check never takes longer
// than the limit, however many hang.
TEST(CheckForUpdates, HangingMirrorsShareTheWholeLimit) {
  platform::HttpLimits limits = update::ManifestLimits();
  limits.total = 4s;
  const std::string silent = update_test::SilentUrl("http");
  const std::string hang = update_test::OnMirror(update_test::HttpUrl("/hang"));
  {
    testing_support::CapturedLog log;
    auto result = update::checkForUpdates(std::vector{silent, update_test::EchoUrl(R"({"version": 16})")}, 16, limits);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), 3u);
    // Half of the 4 s, less the moment that passed before the request.
    const std::string& line = messages[1];
    EXPECT_TRUE(line.find("no complete answer within 2 s;") != std::string::npos ||
                line.find("no complete answer within 19") != std::string::npos)
        << line;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = update::checkForUpdates(std::vector{silent, hang, silent, hang}, 16, limits);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("no complete answer within"), std::string::npos) << result.error().text;
  // Four URLs with the whole limit each would take 16 s.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 8s);
}

// The worked example: identity 0123456789abcdef0123456789abcdef and version 17 hash the 34
// bytes "0123456789abcdef0123456789abcdef17"; the figures were worked out apart from the program.
TEST(Rollout, BucketIsTheMachinesOwnForEachVersion) {
  const std::string identity = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(update::rolloutBucket(identity, 17), 82);
  EXPECT_EQ(update::rolloutBucket(identity, 18), 36);
  EXPECT_EQ(update::rolloutBucket(identity, 15), 10);
  EXPECT_EQ(update::rolloutBucket(std::nullopt, 17), 99);

  // Across 10,000 identities of the machine-id form, a rollout of 25 % takes 25 % of them.
  std::mt19937_64 random(27);
  int inside = 0;
  for (int i = 0; i < 10000; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    if (update::inRollout(update::rolloutBucket(std::string(text), 17), 25)) ++inside;
  }
  EXPECT_GE(inside, 2300);
  EXPECT_LE(inside, 2700);
}

TEST(CheckForUpdates, RolloutTable) {
  const std::string identity = "0123456789abcdef0123456789abcdef";  // bucket 82 for 17, 36 for 18
  struct Row {
    std::string body;
    std::optional<std::string> identity;
    const char* waits;  // the line of a machine that waits, or nullptr when it takes the update
  } rows[] = {
      {R"({"version": 17, "rollout": 82})", identity, "Version 17 is offered to 82 % of machines; this one waits"},
      {R"({"version": 17, "rollout": 83, "download": )" + Entries() + "}", identity, nullptr},
      {R"({"version": 18, "rollout": 36})", identity, "Version 18 is offered to 36 % of machines; this one waits"},
      {R"({"version": 18, "rollout": 37, "download": )" + Entries() + "}", identity, nullptr},
      {R"({"version": 17, "rollout": 100, "download": )" + Entries() + "}", std::nullopt, nullptr},
      {R"({"version": 17, "rollout": 99})", std::nullopt, "Version 17 is offered to 99 % of machines; this one waits"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    testing_support::CapturedLog log;
    auto result =
        update::checkForUpdates(update_test::EchoUrl(row.body), 16, update::ManifestLimits(), {}, {}, row.identity);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    if (row.waits) {
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Checking for updates", row.waits}));
    } else {
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->Url, Own());
    }
  }
}

TEST(CheckForUpdates, NoServerIsAnError) {
  testing_support::CapturedLog log;
  // Port 9 on loopback: nothing listens there.
  auto result = update::checkForUpdates("http://127.0.0.1:9/zorv-desktop/version.json", 16, update::ManifestLimits());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().text.find("127.0.0.1:9"), std::string::npos) << result.error().text;
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Checking for updates"});
}

// A hostile server makes the error as long as what it sends: a line of 1 MB in the log at every
// start. What it sent is cut to 1,000 bytes in the text that gets logged.
TEST(CheckForUpdates, ErrorsQuoteAtMostAThousandBytesOfWhatCame) {
  std::string huge(1000000, '5');
  // A hundred times the cut is enough for numbers and URLs: under Wine a million digits take
  // strtod, and a million-byte URL WinHTTP, some 40 s each.
  std::string large(100000, '5');
  auto decodeError = [](const std::string& body) {
    auto info = update::decodeManifest(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return info ? std::string("decoded") : info.error().text;
  };
  // Port 9 on loopback: nothing listens there.
  auto longUrl = update::checkForUpdates("http://127.0.0.1:9/" + large, 16, update::ManifestLimits());
  struct Case {
    const char* name;
    std::string text;
    std::string start;
  } cases[] = {
      {"unclosed string", decodeError(R"({"version": ")" + huge), "manifest: "},
      {"a number of 100,000 digits", decodeError(R"({"version": 1.)" + large + "}"), "manifest: \"version\" 1.555"},
      {"a URL of 100,000 bytes", longUrl ? "" : longUrl.error().text, "Get \"http://127.0.0.1:9/555"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.rfind(c.start, 0), 0u) << c.text.substr(0, 200);
    EXPECT_LE(c.text.size(), 1200u);
    EXPECT_NE(c.text.find("\u2026"), std::string::npos) << c.text.substr(0, 200);
  }
}

// The largest bodies that the 1 MiB cap lets through: tens of thousands of members at every
// level that the decoder looks into, and a member nested 100,000 deep. A decoder that costs
// more per member as members accumulate (an ordered map that searches on each insert) took
// minutes on such bodies; one that recurses per level runs out of stack.
TEST(DecodeManifest, LargestBodiesDecodeWellInsideTheLimit) {
  std::string platformKey = platform::PlatformName;
  std::string many = "{";
  for (int i = 0; i < 30000; ++i) many += "\"m" + std::to_string(i) + "\":0,";
  many += R"("download": {)";
  for (int i = 0; i < 20000; ++i) many += "\"p" + std::to_string(i) + "\":{\"u\":0},";
  many += "\"" + platformKey + R"(": {"url": "http://x/y", "checksum": "ab"}}, "version": 17})";
  std::string deep = R"({"notes": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "version": 17,
      "download": {")" +
                     platformKey + R"(": {"url": "http://x/y"}}})";
  for (const std::string* body : {&many, &deep}) {
    ASSERT_LE(body->size(), update::MaxManifestBody);
    auto start = std::chrono::steady_clock::now();
    auto info = update::decodeManifest(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(info.has_value()) << info.error().text;
    EXPECT_EQ(info->Version, 17);
    EXPECT_EQ(info->Download[platformKey].Url, "http://x/y");
    EXPECT_LT(took, update::ManifestTimeLimit / 6) << "decoding is no longer linear in the body's size";
  }
}

}  // namespace
