// Server-sent-events line framing: lines, the cap, memory held, and the
// "data" field spellings.
#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace torvel::net::sse {
namespace {

struct Framed {
  std::vector<std::string> lines;
  std::optional<std::string> error;
  bool operator==(const Framed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Framed& f) {
  os << "{";
  for (const auto& l : f.lines) os << '"' << l << "\" ";
  return os << "} error=" << f.error.value_or("none");
}

// Frames the blocks in order, then ends the body.
Framed frame(const std::vector<std::string>& blocks, std::size_t cap = MAX_LINE_BYTES) {
  LineFramer framer(cap);
  Framed out;
  auto drain = [&] {
    while (true) {
      auto line = framer.next_line();
      if (!line) {
        out.error = line.error().full_text();
        return false;
      }
      if (!*line) return true;
      out.lines.emplace_back(**line);
    }
  };
  for (const auto& b : blocks) {
    framer.push(b);
    if (!drain()) return out;
  }
  framer.finish();
  drain();
  return out;
}

// The body cut every way worth trying: whole, one byte at a time, in two at
// every position, and at random.
std::vector<std::vector<std::string>> splits(const std::string& body) {
  std::vector<std::vector<std::string>> out = {{body}};
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  out.push_back(bytes);
  for (std::size_t at = 1; at < body.size(); ++at) out.push_back({body.substr(0, at), body.substr(at)});
  std::mt19937 rng(17);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 6)(rng);  // empty blocks too
      pieces.push_back(body.substr(at, n));
      at += n;
    }
    out.push_back(pieces);
  }
  return out;
}

TEST(LineFramer, SameLinesHoweverTheBodyIsSplit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"line feeds", "a\nbc\n", {"a", "bc"}},
      {"CRLF endings and blank lines", "data: x\r\n\r\nid: 1\r\n", {"data: x", "", "id: 1"}},
      {"comments and fields come out as they are", ": ping\nevent: e\ndata\n", {": ping", "event: e", "data"}},
      {"last line without a line feed", "a\nlast", {"a", "last"}},
      {"a carriage return left at the end", "a\n\r", {"a", ""}},
      {"white space trimmed at both ends", " \t data: x \t\r\n", {"data: x"}},
      {"multi-byte characters across blocks", "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8D\n", {"gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8D"}},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b\xC3\n\xE2\x82\n", {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"empty body", "", {}},
      {"only line feeds", "\n\n", {"", ""}},
  };
  for (const auto& c : cases) {
    const Framed expected{c.lines, std::nullopt};
    for (const auto& blocks : splits(c.body)) ASSERT_EQ(frame(blocks), expected) << c.name << ", " << blocks.size() << " blocks";
  }
}

TEST(LineFramer, ALineOverTheCapFailsWhereverTheBlocksEnd) {
  const std::string error = "server-sent event line exceeds 8 bytes without a line feed";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;  // handed out before the failure, if any
    bool fails;
  };
  const std::vector<Case> cases = {
      {"exactly the cap, then a line feed", "12345678\nok\n", {"12345678", "ok"}, false},
      {"exactly the cap at the end of the body", "ok\n12345678", {"ok", "12345678"}, false},
      {"the carriage return counts", "1234567\r\n12345678\r\n", {"1234567"}, true},
      {"one over, line feed in the same block", "12345678\n123456789\n", {"12345678"}, true},
      {"one over, no line feed ever", "ok\n123456789", {"ok"}, true},
      {"lines after the long one are never seen", "123456789\nlater\n", {}, true},
  };
  for (const auto& c : cases) {
    const Framed expected{c.lines, c.fails ? std::optional(error) : std::nullopt};
    for (const auto& blocks : splits(c.body)) ASSERT_EQ(frame(blocks, 8), expected) << c.name << ", " << blocks.size() << " blocks";
  }
}

TEST(LineFramer, HoldsAtMostTheCapAndGivesBigLinesBack) {
  constexpr std::size_t cap = std::size_t{4} << 20;  // past the heap size, so a mapping is used
  const std::string block(std::size_t{64} << 10, 'x');
  {
    LineFramer framer(cap);
    std::size_t most = 0;
    for (std::size_t fed = 0; fed < cap; fed += block.size()) {
      framer.push(block);
      auto line = framer.next_line();
      ASSERT_TRUE(line && !*line);
      most = std::max(most, framer.reserved());
    }
    EXPECT_EQ(framer.pending(), cap);
    EXPECT_LE(most, cap) << "never more than the cap, not a doubling past it";
    framer.push("y");
    auto over = framer.next_line();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().full_text(), "server-sent event line exceeds 4194304 bytes without a line feed");
    EXPECT_EQ(framer.reserved(), 0u) << "the failed line's memory is given back";
  }
  {
    // A big line that does end is handed out whole; its memory goes back
    // once the next line is asked for.
    LineFramer framer(cap);
    const std::size_t big = 3 * (std::size_t{1} << 20);
    for (std::size_t fed = 0; fed < big; fed += block.size()) {
      framer.push(block);
      ASSERT_TRUE(framer.next_line());
    }
    const std::string tail = "\nsmall\n";
    framer.push(tail);
    auto line = framer.next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), big);
    EXPECT_EQ((*line)->find_first_not_of('x'), std::string_view::npos);
    auto next = framer.next_line();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "small");
    EXPECT_EQ(framer.reserved(), 0u);
  }
}

TEST(DataPayload, SpellingsOfTheDataField) {
  struct Case {
    std::string line;
    std::optional<std::string> space_required;
    std::optional<std::string> space_optional;
  };
  const std::vector<Case> cases = {
      {"data: {\"a\":1}", "{\"a\":1}", "{\"a\":1}"},
      {"data:{\"a\":1}", std::nullopt, "{\"a\":1}"},
      {"data:   [DONE]  ", "[DONE]", "[DONE]"},
      {"data:", std::nullopt, ""},
      {"data", std::nullopt, std::nullopt},
      {"Data: x", std::nullopt, std::nullopt},
      {": data: x", std::nullopt, std::nullopt},
      {"event: data", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto as_string = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    EXPECT_EQ(as_string(data_payload(c.line, DataPrefix::SpaceRequired)), c.space_required) << c.line;
    EXPECT_EQ(as_string(data_payload(c.line, DataPrefix::SpaceOptional)), c.space_optional) << c.line;
  }
}

}  // namespace
}  // namespace torvel::net::sse
