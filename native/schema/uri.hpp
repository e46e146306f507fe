// RFC 3986 reference resolution, just enough for schema identifiers.
#pragma once

#include <string>
#include <string_view>

namespace torvel::schema::detail {

// Resolves `ref` against `base`. An empty base leaves `ref` as it is (a root
// schema without "$id" has no base URI of its own).
std::string resolve_uri(std::string_view base, std::string_view ref);

// Splits at the first "#": the part before and the fragment (without "#").
std::pair<std::string_view, std::string_view> split_fragment(std::string_view uri);

// Decodes %XX escapes; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace torvel::schema::detail
