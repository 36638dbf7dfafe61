/*
 * Joins, trims and lexically cleans path strings for both separators, with no file-system access.
 * CleanPath splits the text after a root prefix into elements, folds "." and ".." against the
 * elements kept so far, and rejoins them; the separator is passed in, so one process can clean
 * either style.
 */
#include "platform/paths.h"

#include <vector>

namespace platform {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == PathSeparator) return dir + name;
  return dir + PathSeparator + name;
}

std::string TrimTempDirectory(std::string path, char separator) {
  // "C:\" and "/" keep their separator, since without it they would name something else; "/tmp/"
  // becomes "/tmp", while "" and "/" come back unchanged.
  bool driveRoot = path.size() == 3 && path[1] == ':' && path[2] == separator;
  bool root = path.size() == 1 && path[0] == separator;
  if (!driveRoot && !root && !path.empty() && path.back() == separator) path.pop_back();
  return path;
}

// Characters are appended, not assigned as literals: GCC 12 wrongly warns (-Wrestrict) on
// assigning a literal to a string here.
std::string CleanPath(const std::string& path, char separator) {
  // Keep the leading part that names a root: "/", "C:\", or "\\server\share\".
  std::string prefix;
  std::size_t i = 0;
  // A drive letter is taken even without a following separator, so "C:x" keeps "C:" and stays
  // relative.
  if (path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    i = 2;
  }
  bool absolute = i < path.size() && path[i] == separator;
  if (absolute) {
    // Two leading backslashes with no drive give the prefix "\\", keeping a UNC share as
    // "\\server\share".
    if (separator == '\\' && path.compare(i, 2, "\\\\") == 0 && prefix.empty()) prefix.push_back('\\');
    prefix += separator;
  }
  std::vector<std::string> parts;
  std::size_t start = i;
  // The bound includes size(), so the text after the last separator is read too; "a/b" gives "a",
  // then "b".
  while (start <= path.size()) {
    std::size_t end = path.find(separator, start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // Relative paths keep ".." that cannot cancel ("a/../.." gives ".."); absolute ones drop it at
    // the root ("/.." gives "/").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += separator;
    out += parts[k];
  }
  // When nothing remains, as with "a/..", the result is ".", not an empty string.
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace platform
