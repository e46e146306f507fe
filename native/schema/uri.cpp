/*
 * Resolves a URI reference against a base by splitting both into scheme, authority, path, query
 * and fragment, merging them part by part, removing dot segments from the path and joining the
 * pieces again. Optional parts keep an absent component apart from an empty one, so "a?" keeps its
 * empty query.
 */
#include "schema/uri.hpp"

#include <optional>

namespace torvel::schema::detail {
namespace {

struct UriParts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

// The fragment is cut at the first '#' before '?' is sought, so a '?' inside the fragment stays
// there. A colon counts as a scheme separator only if it is not first and no '/' precedes it, so
// "a/b:c" has no scheme.
UriParts parse(std::string_view s) {
  UriParts u;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  auto colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && s.substr(0, colon).find('/') == std::string_view::npos) {
    u.scheme = s.substr(0, colon);
    s = s.substr(colon + 1);
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    u.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  u.path = s;
  return u;
}

// Moves one segment at a time from input to output, with "/.." dropping the last output segment.
// For "/a/b/../c", out becomes "/a", then "/a/b"; "/../" cuts it back to "/a", and "/c" gives
// "/a/c".
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

std::string compose(const UriParts& u, const std::string& path) {
  std::string out;
  if (u.scheme) out.append(*u.scheme).push_back(':');
  if (u.authority) out.append("//").append(*u.authority);
  out.append(path);
  if (u.query) out.append("?").append(*u.query);
  if (u.fragment) out.append("#").append(*u.fragment);
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  UriParts ref = parse(ref_text);
  // With no base, only a reference with a scheme has dot segments removed; a relative one is
  // returned as written.
  if (base_text.empty() || ref.scheme) {
    return compose(ref, ref.scheme ? remove_dot_segments(ref.path) : std::string(ref.path));
  }
  UriParts base = parse(base_text);
  UriParts t;
  std::string path;
  t.scheme = base.scheme;
  if (ref.authority) {
    t.authority = ref.authority;
    path = remove_dot_segments(ref.path);
    t.query = ref.query;
  } else {
    t.authority = base.authority;
    // An empty reference path, as in "#f" or "?q", keeps the base path, and keeps the base query
    // unless the reference has its own.
    if (ref.path.empty()) {
      path = std::string(base.path);
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        path = remove_dot_segments(ref.path);
      } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
          merged = "/";
        } else {
          auto cut = base.path.rfind('/');
          if (cut != std::string_view::npos) merged = std::string(base.path.substr(0, cut + 1));
        }
        merged.append(ref.path);
        path = remove_dot_segments(merged);
      }
      t.query = ref.query;
    }
  }
  // The fragment always comes from the reference; the base's fragment is dropped.
  t.fragment = ref.fragment;
  return compose(t, path);
}

std::pair<std::string_view, std::string_view> split_fragment(std::string_view uri) {
  auto h = uri.find('#');
  if (h == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, h), uri.substr(h + 1)};
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Requires two characters after '%'. "%2f" and "%2F" both give '/', while "%zz" or a trailing
    // "%4" is copied unchanged, and a decoded '%' is never decoded again.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace torvel::schema::detail
