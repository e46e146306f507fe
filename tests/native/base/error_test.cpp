/*
 * Checks how Error stacks context layers over a base record with causes. display shows only the
 * outermost text, and full_text joins every level with ": ". find_cause looks at the base record
 * and its causes, while find_layer looks at the context layers and the base record.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

using torvel::base::Error;
using torvel::base::ErrorRecord;

namespace {

// Carries a number so each test can tell which of several Marker records a search returned.
struct Marker : ErrorRecord {
  explicit Marker(int v) : value(v) {}
  int value;
  std::string text() const override { return "marker " + std::to_string(value); }
};

struct Other : ErrorRecord {
  std::string text() const override { return "other"; }
};

}  // namespace

TEST(Error, DisplayIsOutermostAndFullTextJoinsEverything) {
  Error inner = Error::message("connection refused");
  Error http = Error::record_with_causes(Marker(1), {inner});
  Error e = http.context("sending request").context("posting");
  EXPECT_EQ(e.display(), "posting");
  EXPECT_EQ(e.full_text(), "posting: sending request: marker 1: connection refused");
  EXPECT_EQ(Error::message("x").display(), "x");
}

TEST(Error, CauseSearchSeesBaseAndCausesButNotLayers) {
  Error with_cause = Error::record_with_causes(Other{}, {Error::record(Marker(7))});
  ASSERT_NE(with_cause.find_cause<Marker>(), nullptr);
  EXPECT_EQ(with_cause.find_cause<Marker>()->value, 7);

  Error layered = Error::message("base").context_record(Marker(3)).context("outer");
  EXPECT_EQ(layered.find_cause<Marker>(), nullptr);
  ASSERT_NE(layered.find_layer<Marker>(), nullptr);
  EXPECT_EQ(layered.find_layer<Marker>()->value, 3);
  EXPECT_EQ(layered.full_text(), "outer: marker 3: base");
}

TEST(Error, LayerSearchSeesBaseButNotItsCauses) {
  Error e = Error::record(Marker(2)).context("wrapped");
  ASSERT_NE(e.find_layer<Marker>(), nullptr);
  ASSERT_NE(e.find_cause<Marker>(), nullptr);

  // A Marker held only as a cause stays invisible to find_layer, even under a context layer.
  Error http = Error::record_with_causes(Other{}, {Error::record(Marker(9))}).context("x");
  EXPECT_EQ(http.find_layer<Marker>(), nullptr);
  EXPECT_NE(http.find_cause<Marker>(), nullptr);
}

TEST(Error, OutermostLayerRecordWinsInLayerSearch) {
  // With two Markers, the outer context record wins find_layer, while find_cause still reaches the
  // base one.
  Error e = Error::record(Marker(1)).context_record(Marker(2));
  EXPECT_EQ(e.find_layer<Marker>()->value, 2);
  EXPECT_EQ(e.find_cause<Marker>()->value, 1);
}
