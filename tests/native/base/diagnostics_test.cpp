/*
 * Checks how event_target turns the file recorded in a diagnostic event into a dotted target name.
 * It also checks that a collector installed with set_diagnostic_collector receives events until an
 * empty one replaces it.
 */
#include "base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvel::base {
namespace {

TEST(EventTarget, NamesTheEmittingFileBelowTheSourceRoot) {
  struct Case {
    const char* file;
    std::string target;
  };
  // The target is the part after the last "native/", with the final extension dropped and slashes
  // turned into dots. Without that folder it is the bare file name, and "torvel" when nothing
  // remains.
  const std::vector<Case> cases = {
      {"/work/src/native/client/providers/codex_client.cpp", "client.providers.codex_client"},
      {"native/base/json.hpp", "base.json"},
      // The last "native/" is the source root's, whatever lies above it.
      {"/build/native/stage/native/runtime/runtime.cpp", "runtime.runtime"},
      // A dot in a folder name is no extension.
      {"/src/native/client/v1.2/thing", "client.v1.2.thing"},
      {"/elsewhere/tools/helper.cpp", "helper"},
      {"helper", "helper"},
      {"", "torvel"},
      {"/src/native/", "torvel"},
  };
  for (const auto& c : cases) {
    DiagnosticEvent e{Level::Debug, "m", {}, c.file};
    EXPECT_EQ(event_target(e), c.target) << c.file;
  }
  DiagnosticEvent null_file{Level::Info, "m", {}, nullptr};
  EXPECT_EQ(event_target(null_file), "torvel");
}

TEST(Diagnostics, EventsCarryTheirLevelMessageFieldsAndFile) {
  std::vector<DiagnosticEvent> seen;
  set_diagnostic_collector([&seen](const DiagnosticEvent& e) { seen.push_back(e); });
  warning("disk full", {{"path", "/tmp"}});
  debug("detail");
  // An empty function removes the collector, so the info event below is not seen and diagnostics
  // then report as disabled.
  set_diagnostic_collector({});
  info("after removal");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Warning);
  EXPECT_EQ(seen[0].message, "disk full");
  ASSERT_NE(seen[0].field("path"), nullptr);
  EXPECT_EQ(*seen[0].field("path"), "/tmp");
  EXPECT_EQ(seen[1].level, Level::Debug);
  // Emitted from this file, which lives under tests/native/base/.
  for (const auto& e : seen) EXPECT_EQ(event_target(e), "base.diagnostics_test");
  EXPECT_FALSE(diagnostics_enabled());
}

}  // namespace
}  // namespace torvel::base
