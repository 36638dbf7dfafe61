#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <limits>

#include "update/manifest_decode.h"

namespace update {
namespace {

using Problem = std::optional<std::string>;

using Json = nlohmann::ordered_json;

// Collects the DOM of the first value, keeping the parser's error text.
class FirstValue {
 public:
  explicit FirstValue(Json& out) : dom_(out, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return dom_.parse_error(pos, token, ex);
  }
  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

bool sameName(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && !b[i];
}

std::string typeError(const char* where, const Json& value, const char* want) {
  return std::string("manifest: ") + where + " is " + value.type_name() + ", not " + want;
}

Problem decodeText(const Json& value, const char* where, std::string& out) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return typeError(where, value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

Problem decodeEntry(const Json& value, DownloadInfo& out) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) return typeError("a download entry", value, "an object");
  for (const auto& [name, member] : value.items()) {
    if (sameName(name, "url")) {
      if (auto err = decodeText(member, "\"url\"", out.Url)) return err;
    } else if (sameName(name, "checksum")) {
      if (auto err = decodeText(member, "\"checksum\"", out.Checksum)) return err;
    }
  }
  return std::nullopt;
}

Problem decodeVersion(const Json& value, std::int64_t& out) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return std::nullopt;
  }
  if (value.is_number()) return "manifest: \"version\" " + value.dump() + " is not an integer within 64 bits";
  return typeError("\"version\"", value, "a number");
}

}  // namespace

Problem decodeManifestInto(std::span<const std::uint8_t> body, VersionInfo& info) {
  Json doc;
  FirstValue sax(doc);
  // Not strict: the parse ends after the first complete value.
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (!ok) return "manifest: " + (sax.error.empty() ? std::string("not JSON") : sax.error);

  info = VersionInfo{};
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return (typeError("the manifest", doc, "an object"));
  for (const auto& [name, member] : doc.items()) {
    if (sameName(name, "version")) {
      if (auto err = decodeVersion(member, info.Version)) return err;
    } else if (sameName(name, "download")) {
      if (member.is_null()) continue;
      if (!member.is_object()) return (typeError("\"download\"", member, "an object"));
      for (const auto& [platform, entry] : member.items()) {
        DownloadInfo& slot = info.Download[platform];
        slot = DownloadInfo{};
        if (auto err = decodeEntry(entry, slot)) return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace update
