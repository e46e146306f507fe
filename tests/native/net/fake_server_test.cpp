// The fake server refuses scripts it would misread, so a typo in a test fails
// loudly instead of quietly answering something else.
#include "net_test_util.hpp"

namespace torvel::net::testing {
namespace {

TEST(FakeServer, RejectsMalformedScripts) {
  struct Case {
    const char* script;
    std::string message_start;
  };
  const Case cases[] = {
      {R"({"stauts": 500})", "unknown field `stauts` in response 0; expected one of"},
      {R"([{"status": 200}, {"chunks": [{"data": "x", "dealy_ms": 5}]}])",
       "unknown field `dealy_ms` in response 1.chunks[0]; expected one of"},
      {R"({"chunks": [{"reset": true}, "x"]})", "response 0.chunks: `reset` and `silence` must be in the last chunk"},
      {R"({"body": "x", "json": {}})", "response 0 has more than one of `body`, `json`, `chunks`"},
      {R"({"status": "200"})", "response 0.status must be an integer from 100 to 999"},
      {R"({"status": 200)", "script is not JSON"},
  };
  FakeServer server;
  for (const auto& c : cases) {
    auto [status, message] = server.try_script(c.script);
    EXPECT_EQ(status, 400) << c.script;
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << c.script;
  }
  // Nothing of a rejected script was queued.
  auto got = fetch(make_client(), Request::get(server.url("/x")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "fake server: no scripted response for GET /x");
}

}  // namespace
}  // namespace torvel::net::testing
