#include "client/core/schema_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvel::client {
namespace {

using base::Json;

Json schema_n(int n) { return Json{{"type", "object"}, {"required", Json::array({"k" + std::to_string(n)})}}; }
std::size_t key_bytes(const Json& s) { return base::dump_compact(s).size(); }

// Gets schema n from the cache and says whether that compiled it.
bool compiles(SchemaCache& cache, int n) {
  const auto before = cache.stats().compiles;
  auto v = cache.get(schema_n(n));
  EXPECT_TRUE(v) << v.error().full_text();
  return cache.stats().compiles != before;
}

TEST(SchemaCache, KeepsTheMostRecentlyUsedWithinBothBounds) {
  const std::size_t one = key_bytes(schema_n(1));
  const struct {
    const char* name;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::vector<int> gets;
    std::vector<bool> compiled;  // per get
    std::size_t entries_after;
  } table[] = {
      {"repeat is a hit", 4, 1 << 20, {1, 1, 1}, {true, false, false}, 1},
      {"entry bound drops the oldest", 2, 1 << 20, {1, 2, 3, 2, 1}, {true, true, true, false, true}, 2},
      {"a hit makes an entry recent", 2, 1 << 20, {1, 2, 1, 3, 1, 2}, {true, true, false, true, false, true}, 2},
      {"byte bound drops the oldest", 100, 2 * one, {1, 2, 3, 1}, {true, true, true, true}, 2},
      {"byte bound counts every entry", 100, 3 * one, {1, 2, 3, 1, 2}, {true, true, true, false, false}, 3},
      {"too big to keep", 100, one - 1, {1, 1}, {true, true}, 0},
      {"no entries allowed", 0, 1 << 20, {1, 1}, {true, true}, 0},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    SchemaCache cache(c.max_entries, c.max_bytes);
    std::vector<bool> compiled;
    for (int n : c.gets) compiled.push_back(compiles(cache, n));
    EXPECT_EQ(compiled, c.compiled);
    const auto stats = cache.stats();
    EXPECT_EQ(stats.entries, c.entries_after);
    EXPECT_EQ(stats.bytes, c.entries_after * one);
    EXPECT_LE(stats.entries, c.max_entries);
    EXPECT_LE(stats.bytes, c.max_bytes);
    EXPECT_EQ(stats.hits + stats.compiles, c.gets.size());
  }
}

TEST(SchemaCache, EqualSchemasShareAnEntryWhateverTheirMemberOrder) {
  SchemaCache cache(8, 1 << 20);
  ASSERT_TRUE(cache.get(base::parse_json(R"({"type":"integer","minimum":3})").value()));
  ASSERT_TRUE(cache.get(base::parse_json(R"({"minimum":3,"type":"integer"})").value()));
  ASSERT_TRUE(cache.get(base::parse_json(R"({"minimum":3.0,"type":"integer"})").value()));
  EXPECT_EQ(cache.stats().compiles, 2u);
  EXPECT_EQ(cache.stats().hits, 1u);
}

TEST(SchemaCache, CachedValidatorJudgesAsAFreshOne) {
  SchemaCache cache(8, 1 << 20);
  const Json schema = base::parse_json(R"({"type":"object","properties":{"n":{"type":"integer","maximum":5}},"required":["n"]})").value();
  auto fresh = schema::Validator::compile(schema);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(cache.get(schema));
  auto cached = cache.get(schema);  // the kept one
  ASSERT_TRUE(cached);
  EXPECT_EQ(cache.stats().hits, 1u);
  for (const char* instance : {R"({"n":3})", R"({"n":9})", R"({})", R"([])"}) {
    SCOPED_TRACE(instance);
    const Json v = base::parse_json(instance).value();
    EXPECT_EQ(cached->is_valid(v), fresh->is_valid(v));
    EXPECT_EQ(cached->errors(v), fresh->errors(v));
  }
}

// Calls with equal schemas keep one document between them; a schema the
// cache cannot keep stays the caller's own, unchanged.
TEST(SchemaCache, SharedDocumentsAreTheEntrysOrTheCallersOwn) {
  const Json first = base::parse_json(R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer"}}})").value();
  const Json reordered = base::parse_json(R"({"properties":{"a":{"type":"integer"}},"required":["a"],"type":"object"})").value();
  struct Case {
    const char* name;
    std::size_t max_entries, max_bytes;
    bool warm_with_get;  // an entry made by get(), which keeps no document
    bool shared;
  };
  const Case cases[] = {
      {"kept entry", 8, 1 << 20, false, true},
      {"entry made by get() takes the first document", 8, 1 << 20, true, true},
      {"too big to keep", 8, 4, false, false},
      {"no entries allowed", 0, 1 << 20, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaCache cache(c.max_entries, c.max_bytes);
    if (c.warm_with_get) ASSERT_TRUE(cache.get(first));
    auto a = cache.get_shared(first);
    auto b = cache.get_shared(reordered);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->document && b->document);
    EXPECT_EQ(*a->document, first);
    EXPECT_EQ(*b->document, first);
    EXPECT_EQ(a->document == b->document, c.shared);
    const Json answer = base::parse_json(R"({"a":"x"})").value();
    EXPECT_FALSE(b->validator.is_valid(answer));
  }
  SchemaCache cache(8, 1 << 20);
  const Json bad = base::parse_json(R"({"$ref":"https://example.invalid/nowhere.json"})").value();
  EXPECT_FALSE(cache.get_shared(bad));
  EXPECT_EQ(cache.stats().entries, 0u);
}

TEST(SchemaCache, CompileErrorsAreReturnedAsTheCompilerWordsThemAndNotKept) {
  SchemaCache cache(8, 1 << 20);
  const Json bad = base::parse_json(R"({"$ref":"https://example.invalid/nowhere.json"})").value();
  auto direct = schema::Validator::compile(bad);
  ASSERT_FALSE(direct);
  for (int i = 0; i < 2; ++i) {
    auto cached = cache.get(bad);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error().full_text(), direct.error().full_text());
  }
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().compiles, 2u);
}

TEST(SchemaCache, ManyThreadsStayWithinTheBounds) {
  SchemaCache cache(3, 1 << 20);
  constexpr int kThreads = 4, kGets = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kGets; ++i) {
        auto v = cache.get(schema_n((i + t) % 5));
        if (!v || !v->is_valid(Json{{"k" + std::to_string((i + t) % 5), 1}})) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto stats = cache.stats();
  EXPECT_LE(stats.entries, 3u);
  EXPECT_EQ(stats.hits + stats.compiles, std::size_t{kThreads * kGets});
}

}  // namespace
}  // namespace torvel::client
