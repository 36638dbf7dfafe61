#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "update/manifest_decode.h"

namespace update {
namespace {

using Problem = std::optional<std::string>;
using Json = nlohmann::json;

bool sameName(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && !b[i];
}

std::string typeError(const char* where, const char* type, const char* want) {
  return std::string("manifest: ") + where + " is " + type + ", not " + want;
}

std::string notInt64(const std::string& number) {
  return "manifest: \"version\" " + base::Clip(number) + " is not an integer within 64 bits";
}

// Decodes the manifest while the parser reads it, without building a document: every event
// costs the same whatever came before, so the time grows with the body's size alone (a
// document with an ordered map of members took quadratic time on many keys). Values that no
// field wants, however deep, are read past. The first type error is kept and reported after
// the parse, so that a body that is no JSON at all is reported as such.
class ManifestReader {
 public:
  explicit ManifestReader(VersionInfo& info) : info_(info) {}

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(Json::number_integer_t v) {
    if (next_ == Slot::Rollout) return rollout(std::to_string(v), v >= 1 && v <= 100, v);
    if (next_ != Slot::Version) return scalar("number");
    info_.Version = v;
    return done();
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (next_ == Slot::Rollout) return rollout(std::to_string(v), v >= 1 && v <= 100, v);
    if (next_ != Slot::Version) return scalar("number");
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      note(notInt64(std::to_string(v)));
    } else {
      info_.Version = static_cast<std::int64_t>(v);
    }
    return done();
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if (next_ == Slot::Rollout) return rollout(text, false, 0);
    if (next_ != Slot::Version) return scalar("number");
    note(notInt64(text));
    return done();
  }
  bool string(Json::string_t& v) {
    if (next_ == Slot::Url) {
      entry_->Url = std::move(v);
    } else if (next_ == Slot::Checksum) {
      entry_->Checksum = std::move(v);
    } else if (next_ == Slot::FurtherUrl) {
      entry_->Urls.push_back(std::move(v));
    } else {
      return scalar("string");
    }
    return done();
  }
  bool binary(Json::binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) {
    Level level = Level::Skip;
    switch (next_) {
      case Slot::Top: level = Level::Manifest; break;
      case Slot::Download: level = Level::Download; break;
      case Slot::Entry: level = Level::Entry; break;
      default: wrongType("object");
    }
    levels_.push_back(level);
    return true;
  }
  bool start_array(std::size_t) {
    if (next_ == Slot::Urls) {
      // A repeated member counts as the last one, as for every other member.
      entry_->Urls.clear();
      levels_.push_back(Level::Urls);
      next_ = Slot::FurtherUrl;
      return true;
    }
    wrongType("array");
    levels_.push_back(Level::Skip);
    next_ = Slot::Skip;
    return true;
  }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(Json::string_t& name) {
    switch (levels_.back()) {
      case Level::Manifest:
        next_ = sameName(name, "version")    ? Slot::Version
                : sameName(name, "download") ? Slot::Download
                : sameName(name, "rollout")  ? Slot::Rollout
                                             : Slot::Skip;
        break;
      case Level::Download:
        // Platform names are matched exactly; a repeated name starts its entry afresh.
        entry_ = &info_.Download[name];
        *entry_ = DownloadInfo{};
        next_ = Slot::Entry;
        break;
      case Level::Entry:
        next_ = sameName(name, "url")        ? Slot::Url
                : sameName(name, "checksum") ? Slot::Checksum
                : sameName(name, "urls")     ? Slot::Urls
                                             : Slot::Skip;
        break;
      case Level::Urls:
      case Level::Skip: next_ = Slot::Skip; break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax = ex.what();
    return false;
  }

  std::string syntax;
  Problem problem;

 private:
  // What the next value fills; FurtherUrl is an element of "urls".
  enum class Slot { Top, Version, Rollout, Download, Entry, Url, Checksum, Urls, FurtherUrl, Skip };
  // What the innermost open container is.
  enum class Level { Manifest, Download, Entry, Urls, Skip };

  void note(std::string text) {
    if (!problem) problem = std::move(text);
  }

  // A value of `type` where `next_` wanted another; null is welcome everywhere.
  void wrongType(const char* type) {
    switch (next_) {
      case Slot::Top: note(typeError("the manifest", type, "an object")); break;
      case Slot::Version: note(typeError("\"version\"", type, "a number")); break;
      case Slot::Rollout: note(typeError("\"rollout\"", type, "a number")); break;
      case Slot::Download: note(typeError("\"download\"", type, "an object")); break;
      case Slot::Entry: note(typeError("a download entry", type, "an object")); break;
      case Slot::Url: note(typeError("\"url\"", type, "a string")); break;
      case Slot::Checksum: note(typeError("\"checksum\"", type, "a string")); break;
      case Slot::Urls: note(typeError("\"urls\"", type, "an array")); break;
      case Slot::FurtherUrl: note(typeError("a download URL", type, "a string")); break;
      case Slot::Skip: break;
    }
  }

  bool scalar(const char* type) {
    if (std::string_view(type) != "null") wrongType(type);
    return done();
  }
  // A whole percentage from 1 to 100; `number` as the body wrote it.
  bool rollout(const std::string& number, bool whole, std::int64_t value) {
    if (whole) {
      info_.Rollout = static_cast<int>(value);
    } else {
      note("manifest: \"rollout\" " + base::Clip(number) + " is not a whole percentage from 1 to 100");
    }
    return done();
  }
  // Within "urls" every value is the next element; elsewhere a key names the next value.
  bool done() {
    next_ = !levels_.empty() && levels_.back() == Level::Urls ? Slot::FurtherUrl : Slot::Skip;
    return true;
  }
  bool end() {
    levels_.pop_back();
    return done();
  }

  VersionInfo& info_;
  std::vector<Level> levels_;
  Slot next_ = Slot::Top;
  DownloadInfo* entry_ = nullptr;
};

}  // namespace

Problem decodeManifestInto(std::span<const std::uint8_t> body, VersionInfo& info) {
  info = VersionInfo{};
  ManifestReader reader(info);
  // Not strict: the parse ends after the first complete value.
  bool ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, false);
  // The parser's text quotes what it read last: up to the whole body for an unclosed string.
  if (!ok) return "manifest: " + (reader.syntax.empty() ? std::string("not JSON") : base::Clip(reader.syntax));
  return reader.problem;
}

}  // namespace update
