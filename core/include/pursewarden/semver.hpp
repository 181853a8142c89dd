#pragma once
// Semantic versions (semver 2.0.0), strict parsing.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pursewarden/text.hpp"

namespace pursewarden {

// Why a text is not a semantic version; `message` is lower case.
struct VersionParseError {
  std::string message;

  std::string text() const { return message; }
  // Diagnostic form: VersionParseError("...").
  std::string debug() const;
  DebugNode debug_node() const;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the leading '-', or empty
  std::string build;  // build metadata without the leading '+', or empty

  // Strict: no whitespace, no leading zeros in numbers, no empty identifiers.
  static std::optional<Version> parse(std::string_view text, VersionParseError* error = nullptr);
  static std::optional<Version> parse(std::string_view text, std::string* error);

  // Text form: major.minor.patch[-pre][+build].
  std::string to_string() const;
  // Diagnostic form: Version { major: 1, minor: 2, patch: 3, pre: Prerelease("rc.1"), build: BuildMetadata("abc") }.
  std::string debug() const;
  DebugNode debug_node() const;

  friend bool operator==(const Version&, const Version&) = default;
  // Semver precedence; build metadata breaks ties byte-wise so that order agrees with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence of two pre-release texts alone (an empty text is a release and sorts last).
std::strong_ordering compare_prerelease(std::string_view a, std::string_view b);

}  // namespace pursewarden

template <>
struct std::hash<pursewarden::Version> {
  std::size_t operator()(const pursewarden::Version& v) const noexcept;
};
