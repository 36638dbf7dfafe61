// Signed manifests against the loopback server: manifests and signature files made by minisign
// with fresh keys (sign_fixtures.py), checked through checkForUpdates as the program does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "test_server.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"

namespace {

// The fixture writes the trusted key beside the files it serves; the test runs in that folder.
std::string TrustedKey() {
  std::ifstream in("files/signed-trusted-key.txt");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Row {
  const char* name;  // the case; its manifest is /file/signed-<name>.json
  const char* error;  // a part of the error's text, or nullptr when the manifest is accepted
};

TEST(ManifestSignature, Table) {
  const std::string key = TrustedKey();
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::CapturedLog log;
    std::string url = update_test::HttpUrl("/file/signed-" + std::string(row.name) + ".json");
    auto result = update::checkForUpdates(url, 16, update::ManifestLimits(), key);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Checking for updates"});
    if (!row.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ((*result)->Url, "http://127.0.0.1:9/" + std::string(row.name));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().text.starts_with(row.error)) << result.error().text;
    }
  }
}

TEST(ManifestSignature, ErrorsNameWhatFailed) {
  const std::string key = TrustedKey();
  auto otherKey = update::checkForUpdates(update_test::HttpUrl("/file/signed-other-key.json"), 16,
                                          update::ManifestLimits(), key);
  ASSERT_FALSE(otherKey.has_value());
  // Both ids, as minisign prints them, so the maker sees which key signed.
  EXPECT_NE(otherKey.error().text.find("but this build trusts key id "), std::string::npos) << otherKey.error().text;

  std::string missing = update_test::HttpUrl("/file/signed-unsigned.json.minisig");
  auto unsigned_ = update::checkForUpdates(update_test::HttpUrl("/file/signed-unsigned.json"), 16,
                                           update::ManifestLimits(), key);
  ASSERT_FALSE(unsigned_.has_value());
  EXPECT_EQ(unsigned_.error().text, "manifest signature: no signature file: " + missing + " answered with status 404");

  auto noServer = update::checkForUpdates("http://127.0.0.1:9/zorv-desktop/version.json", 16,
                                          update::ManifestLimits(), key);
  ASSERT_FALSE(noServer.has_value());
  EXPECT_FALSE(noServer.error().text.starts_with("manifest signature")) << "the manifest itself failed first";
}

TEST(ManifestSignature, WithoutKeyTheManifestIsTakenUnsigned) {
  auto result = update::checkForUpdates(update_test::HttpUrl("/file/signed-unsigned.json"), 16, update::ManifestLimits());
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(result->has_value());
}

TEST(ManifestSignature, MalformedKeyRejectsEverything) {
  std::string url = update_test::HttpUrl("/file/signed-prehashed.json");
  for (std::string key : {std::string("RWQ"), TrustedKey().substr(0, 55) + "!", "RX" + TrustedKey().substr(2)}) {
    SCOPED_TRACE(key);
    auto result = update::checkForUpdates(url, 16, update::ManifestLimits(), key);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "manifest signature: the build's public key is malformed");
  }
}

TEST(ManifestSignature, SignatureFileSitsBesideTheManifest) {
  EXPECT_EQ(update::signatureUrl("https://h/zorv-desktop/version.json"), "https://h/zorv-desktop/version.json.minisig");
  EXPECT_EQ(update::signatureUrl("https://h/v.json?channel=beta#x"), "https://h/v.json.minisig?channel=beta#x");
}

}  // namespace
