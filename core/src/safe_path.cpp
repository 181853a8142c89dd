/*
 * Joins a caller-supplied relative path onto an install folder, or returns a SafePathError that
 * records why the path was refused. Both safe_join overloads and safe_join_local go through one
 * join routine. That routine rejects NUL bytes, empty input, a leading separator and any '..'
 * component, then rebuilds the path from the remaining components. It also checks that the result
 * still lies under the normalized folder. The manifest flavour treats '\\' as a separator too and
 * refuses a leading drive letter, while the local flavour splits only on '/'; safe_join_core runs
 * the same check for callers that use CoreError.
 */
#include "pursewarden/safe_path.hpp"

#include <vector>

namespace pursewarden {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view part) {
  // Matches only a letter followed by a colon in the first two characters, so "C:x" and "c:" count
  // as drives but "1:" and "C" do not.
  if (part.size() < 2 || part[1] != ':') return false;
  char c = part[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when `path`'s components begin with all of `base`'s.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  // Each non-empty base component must equal the path component at the same position, and an empty
  // base matches every path.
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the trailing "" of "dir/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

SafePathError refuse(SafePathError::Reason reason, std::string_view relative) {
  return SafePathError{reason, std::string(relative)};
}

}  // namespace

std::string_view SafePathError::reason_name(Reason reason) {
  switch (reason) {
    case Reason::Empty: return "Empty";
    case Reason::Absolute: return "Absolute";
    case Reason::RootName: return "RootName";
    case Reason::ParentComponent: return "ParentComponent";
    case Reason::NulByte: return "NulByte";
    case Reason::OutsideFolder: return "OutsideFolder";
  }
  // Reached only for a value outside the listed enumerators.
  return "Empty";
}

std::string SafePathError::text() const {
  std::string_view why;
  switch (reason) {
    case Reason::Empty: why = "names no file"; break;
    case Reason::Absolute: why = "absolute path"; break;
    case Reason::RootName: why = "drive or root name"; break;
    case Reason::ParentComponent: why = "parent component"; break;
    case Reason::NulByte: why = "NUL byte"; break;
    case Reason::OutsideFolder: why = "leaves the folder"; break;
  }
  return "refused path outside the install folder: " + quote(path) + " (" + std::string(why) + ")";
}

DebugNode SafePathError::debug_node() const {
  return DebugNode::structure("SafePathError")
      .field("reason", DebugNode::atom(std::string(reason_name(reason))))
      .field("path", DebugNode::str(path));
}

CoreError SafePathError::core_error() const { return CoreError::any(text()); }

namespace {

// `manifest`: '\\' separates too and a leading drive is refused; otherwise only '/' separates.
Result<fs::path, SafePathError> join(const fs::path& folder, std::string_view relative, bool manifest) {
  using Reason = SafePathError::Reason;
  // In local mode a backslash is an ordinary character inside a component.
  auto separates = [manifest](char c) { return manifest ? is_separator(c) : c == '/'; };
  // Checked first, so a NUL anywhere is reported as NulByte even when another rule would also
  // refuse the text.
  if (relative.find('\0') != std::string_view::npos) return fail(refuse(Reason::NulByte, relative));
  if (relative.empty()) return fail(refuse(Reason::Empty, relative));
  // A leading separator means an absolute path, such as "/etc" in either mode or "\\tmp" in
  // manifest mode.
  if (separates(relative.front())) return fail(refuse(Reason::Absolute, relative));
  if (manifest && is_drive(relative)) return fail(refuse(Reason::RootName, relative));

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so the last component is emitted without needing a trailing
  // separator; for example, "a//./b/" yields the parts "a" and "b".
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !separates(relative[i])) continue;
    auto part = relative.substr(start, i - start);
    start = i + 1;
    // Empty parts from doubled or trailing separators, and "." parts, are dropped rather than
    // refused.
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(refuse(Reason::ParentComponent, relative));
    parts.push_back(part);
  }
  // Text such as "./." or "a/.." never gets here empty the same way: the first leaves no parts and
  // is refused as Empty, the second was already refused above.
  if (parts.empty()) return fail(refuse(Reason::Empty, relative));

  fs::path base = folder.lexically_normal();
  // A folder of "." is dropped so the result reads "bin/tool" rather than "./bin/tool", and the
  // empty base then passes the prefix check for any result.
  if (base == ".") base.clear();
  fs::path joined = base;
  for (auto part : parts) joined /= fs::path(std::string(part));
  joined = joined.lexically_normal();
  // Holds by construction; checked so that no later change can let a path escape.
  if (joined == base || !starts_with_components(joined, base)) return fail(refuse(Reason::OutsideFolder, relative));
  return joined;
}

}  // namespace

Result<fs::path, SafePathError> safe_join(const fs::path& folder, std::string_view relative) {
  return join(folder, relative, true);
}

Result<fs::path, SafePathError> safe_join_local(const fs::path& folder, std::string_view relative) {
  return join(folder, relative, false);
}

Result<fs::path, SafePathError> safe_join(const fs::path& folder, const fs::path& relative) {
  return safe_join(folder, std::string_view(relative.native()));
}

Result<fs::path, CoreError> safe_join_core(const fs::path& folder, std::string_view relative) {
  auto r = safe_join(folder, relative);
  if (!r) return fail(r.error().core_error());
  return std::move(r).value();
}

}  // namespace pursewarden
