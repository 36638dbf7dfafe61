// Signed manifests against the loopback server: manifests and signature files made by minisign
// with fresh keys (sign_fixtures.py), checked through checkForUpdates as the program does; and
// the trusted comment that binds a signature to its version and signing time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"

namespace {

// The fixture writes the trusted key beside the files it serves; the test runs in that folder.
std::string TrustedKey() {
  // Only the first line is read, and a missing file leaves the string empty instead of throwing,
  // so Table checks the length before any row runs.
  std::ifstream in("files/signed-trusted-key.txt");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Row {
  const char* name;   // the case; its manifest is /file/signed-<name>.json
  const char* error;  // a part of the error's text, or nullptr when the manifest is accepted
};

TEST(ManifestSignature, Table) {
  const std::string key = TrustedKey();
  // The length check turns a missing fixture file into one clear failure, instead of every row
  // failing with key errors.
  ASSERT_EQ(key.size(), 56u) << "the fixture's key is missing";
  const std::vector<Row> rows = {
      {"legacy", nullptr},
      {"prehashed", nullptr},
      {"crlf", nullptr},
      {"bad-signature", "manifest signature: the signature does not match the manifest"},
      {"bad-legacy-signature", "manifest signature: the signature does not match the manifest"},
      {"other-key", "manifest signature: signed with key id "},
      {"truncated", "manifest signature: the signature file is not one that minisign writes"},
      {"empty", "manifest signature: the signature file is not one that minisign writes"},
      {"garbled", "manifest signature: the signature file holds no valid signature"},
      {"unsigned", "manifest signature: no signature file: "},
      {"body-changed", "manifest signature: the signature does not match the manifest"},
      {"comment-changed", "manifest signature: the trusted comment's signature does not verify"},
      {"old-comment", "manifest signature: the trusted comment names no version"},
      {"other-version", "manifest signature: signed for version 16, but the manifest names version 17"},
      {"stale", "manifest signature: signed at 1600000000, before this build was released at 1700000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::CapturedLog log;
    std::string url = update_test::HttpUrl("/file/signed-" + std::string(row.name) + ".json");
    // The current version is 16, and 1700000000 is this build's release time; the "stale" row's
    // error quotes it. A manifest signed at 1600000000 is therefore older than the build.
    auto result = update::checkForUpdates(url, 16, update::ManifestLimits(), key, 1700000000);
    // With a single URL, nothing past the opening message is logged, whether the check succeeds or
    // fails. A failure's text arrives only in the result.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Checking for updates"});
    if (!row.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      // The outer value says whether the check itself succeeded, the inner one whether an update
      // is offered. Each accepted fixture offers one, and its Url ends in the row's name.
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->Url, "http://127.0.0.1:9/" + std::string(row.name));
    } else {
      ASSERT_FALSE(result.has_value());
      // A prefix match, because some errors go on with details such as key ids or the URL that
      // answered.
      EXPECT_TRUE(result.error().text.starts_with(row.error)) << result.error().text;
    }
  }
}

// A signed manifest is safe from any mirror, so a mirror that serves an older signed manifest,
// or none signed at all, is passed over like one that does not answer.
TEST(ManifestSignature, FailedSignatureMovesToTheNextMirror) {
  const std::string key = TrustedKey();
  // The order matters: a stale manifest on the main server, an unsigned one on the mirror, then a
  // good one on the main server again. Each failure is logged with the host tried next, and the
  // third URL succeeds, so it adds no failure line.
  const std::vector<std::string> urls = {
      update_test::HttpUrl("/file/signed-stale.json"),
      update_test::OnMirror(update_test::HttpUrl("/file/signed-unsigned.json")),
      update_test::HttpUrl("/file/signed-prehashed.json"),
  };
  testing_support::CapturedLog log;
  auto result = update::checkForUpdates(urls, 16, update::ManifestLimits(), key, 1700000000);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->Url, "http://127.0.0.1:9/prehashed");
  // Log lines name hosts as address and port, so both ports are spelled out to build the expected
  // text.
  const std::string http = "127.0.0.1:" + std::to_string(ZORV_TEST_HTTP_PORT);
  const std::string mirror = "127.0.0.1:" + std::to_string(ZORV_TEST_MIRROR_PORT);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Checking for updates",
                "Update check at " + http +
                    " failed: manifest signature: signed at 1600000000, before this build was released at "
                    "1700000000: an older manifest served again; trying " +
                    mirror,
                "Update check at " + mirror + " failed: manifest signature: no signature file: " +
                    update_test::OnMirror(update_test::HttpUrl("/file/signed-unsigned.json.minisig")) +
                    " answered with status 404; trying " + http,
            }));
}

TEST(ManifestSignature, ErrorsNameWhatFailed) {
  const std::string key = TrustedKey();
  auto otherKey =
      update::checkForUpdates(update_test::HttpUrl("/file/signed-other-key.json"), 16, update::ManifestLimits(), key);
  ASSERT_FALSE(otherKey.has_value());
  // Both ids, as minisign prints them, so the maker sees which key signed.
  EXPECT_NE(otherKey.error().text.find("but this build trusts key id "), std::string::npos) << otherKey.error().text;

  // The signature file's URL is the manifest's URL with ".minisig" added. The error quotes it in
  // full, followed by the HTTP status.
  std::string missing = update_test::HttpUrl("/file/signed-unsigned.json.minisig");
  auto unsigned_ =
      update::checkForUpdates(update_test::HttpUrl("/file/signed-unsigned.json"), 16, update::ManifestLimits(), key);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(unsigned_.error().text, "manifest signature: no signature file: " + missing + " answered with status 404");

  // Port 9 on loopback, where no test server listens. The manifest fetch fails before any
  // signature is fetched, so the error must not carry the signature prefix.
  auto noServer =
      update::checkForUpdates("http://127.0.0.1:9/zorv-desktop/version.json", 16, update::ManifestLimits(), key);
  ASSERT_FALSE(noServer.has_value());
  EXPECT_FALSE(noServer.error().text.starts_with("manifest signature")) << "the manifest itself failed first";
}

TEST(ManifestSignature, WithoutKeyTheManifestIsTakenUnsigned) {
  // No key is passed, so a manifest without any signature file is accepted.
  auto result =
      update::checkForUpdates(update_test::HttpUrl("/file/signed-unsigned.json"), 16, update::ManifestLimits());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(result->has_value());
}

TEST(ManifestSignature, MalformedKeyRejectsEverything) {
  std::string url = update_test::HttpUrl("/file/signed-prehashed.json");
  // Three keys that are not well formed: three characters only, the full length with its last
  // character replaced by '!', and the first two characters replaced. Each is refused with the
  // same text, even though the manifest is correctly signed.
  for (std::string key : {std::string("RWQ"), TrustedKey().substr(0, 55) + "!", "RX" + TrustedKey().substr(2)}) {
    SCOPED_TRACE(key);
    auto result = update::checkForUpdates(url, 16, update::ManifestLimits(), key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "manifest signature: the build's public key is malformed");
  }
}

struct CommentRow {
  const char* comment;
  std::int64_t bodyVersion;
  // nullopt skips the signing-time check, as for a developer's build. The time must still be
  // present and numeric.
  std::optional<std::int64_t> releaseTime;
  const char* error;  // the whole text after "manifest signature: ", or nullptr when accepted
};

TEST(TrustedComment, Table) {
  // The boundary is inclusive: a signature made in this very second passes, while 1797499999, one
  // second earlier, is refused as stale.
  constexpr std::int64_t released = 1797500000;
  const std::vector<CommentRow> rows = {
      {"version:17 time:1797500000", 17, released, nullptr},  // signed in the second of the release
      {"time:1797600000 version:17", 17, released, nullptr},
      {"version:17	time:1797600000 file:version.json", 17, released, nullptr},
      // A maker who moves players back signs the lower version anew.
      {"version:15 time:1797600000", 15, released, nullptr},
      {"version:17 time:1", 17, std::nullopt, nullptr},  // a developer's build has no release time
      {"version:17 time:1797499999", 17, released,
       "signed at 1797499999, before this build was released at 1797500000: an older manifest served again"},
      {"version:17 time:1797600000", 18, released, "signed for version 17, but the manifest names version 18"},
      {"version:17 time:1797600000", 18, std::nullopt, "signed for version 17, but the manifest names version 18"},
      {"ZORV Desktop version 17", 17, released, "the trusted comment names no version"},
      {"", 17, std::nullopt, "the trusted comment names no version"},
      {"version:17", 17, std::nullopt, "the trusted comment names no signing time"},
      {"timestamp:1797600000 version:17", 17, std::nullopt, "the trusted comment names no signing time"},
      {"Version:17 time:1797600000", 17, std::nullopt, "the trusted comment names no version"},
      {"version:17 version:18 time:1797600000", 17, std::nullopt, "the trusted comment names its version twice"},
      {"version:17 time:1797600000 time:1", 17, std::nullopt, "the trusted comment names its signing time twice"},
      {"version:+17 time:1797600000", 17, std::nullopt, "the trusted comment's version is not a number"},
      {"version:17 time:", 17, std::nullopt, "the trusted comment's signing time is not a number"},
      {"version:17 time:-5", 17, std::nullopt, "the trusted comment's signing time is not a number"},
      {"version:17 time:99999999999999999999", 17, std::nullopt, "the trusted comment's signing time is not a number"},
  };
  // The rows show the rules checkTrustedComment keeps. Fields may come in any order, separated by
  // a space or a tab. Unknown fields are ignored, and field names are case-sensitive. Each field
  // may appear once. Numbers must be plain unsigned digits that fit the type. The comment's
  // version must equal the manifest body's version, even when it is lower than the running
  // build's.
  for (const CommentRow& row : rows) {
    SCOPED_TRACE(row.comment);
    base::Status checked = update::checkTrustedComment(row.comment, row.bodyVersion, row.releaseTime);
    if (!row.error) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, "manifest signature: " + std::string(row.error));
    }
  }
}

// A closing program does not wait for a signature file that the server holds.
TEST(ManifestSignature, HeldSignatureFileIsAbandonedOnClose) {
  const std::string key = TrustedKey();
  // The query asks the test server to hold back the signature file under the tag "held-signature".
  // StopOnceHeld runs the check with a stop token and reports whether the hold happened, the
  // result, and the time taken.
  const std::string url = update_test::HttpUrl("/file/signed-legacy.json?hold-signature=held-signature");
  auto stopped = update_test::StopOnceHeld<base::Result<std::optional<update::DownloadInfo>>>(
      "held-signature", [&](std::stop_token stop) {
        // The copied limits carry the stop token, so stopping reaches the signature download and
        // not only the manifest fetch.
        platform::HttpLimits limits = update::ManifestLimits();
        limits.stop = stop;
        return update::checkForUpdates(url, 16, limits, key, 1700000000);
      });
  EXPECT_TRUE(stopped.held) << "the server never held the signature file";
  ASSERT_FALSE(stopped.result.has_value());
  // The quoted URL keeps the query after ".minisig", so the suffix is inserted before the query,
  // as signatureUrl does.
  EXPECT_NE(
      stopped.result.error().text.find(".minisig?hold-signature=held-signature\": abandoned: the program is closing"),
      std::string::npos)
      << stopped.result.error().text;
  // Ten seconds bounds the wait: a check that ignored the stop would sit on the held response
  // instead of returning.
  EXPECT_LT(stopped.took, std::chrono::seconds(10));
}

TEST(ManifestSignature, SignatureFileSitsBesideTheManifest) {
  // ".minisig" goes at the end of the path, before any query or fragment. For example,
  // "v.json?channel=beta#x" becomes "v.json.minisig?channel=beta#x".
  EXPECT_EQ(update::signatureUrl("https://h/zorv-desktop/version.json"), "https://h/zorv-desktop/version.json.minisig");
  EXPECT_EQ(update::signatureUrl("https://h/v.json?channel=beta#x"), "https://h/v.json.minisig?channel=beta#x");
}

}  // namespace
