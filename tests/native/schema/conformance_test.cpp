// Runs the official JSON-Schema-Test-Suite (every test outside optional/).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "schema/validator.hpp"

namespace fs = std::filesystem;
using torvel::base::Json;
using torvel::schema::Draft;
using torvel::schema::Registry;
using torvel::schema::Validator;

namespace {

fs::path suite_root() {
  if (const char* env = std::getenv("TORVEL_JSON_SCHEMA_SUITE"); env && *env) return env;
  return fs::path(TORVEL_SOURCE_DIR) / ".." / "shared" / "json-schema-test-suite";
}

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// The suite serves remotes/ at this address; the documents are preloaded.
const Registry& remotes() {
  static const Registry registry = [] {
    Registry r;
    fs::path dir = suite_root() / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      std::string rel = fs::relative(entry.path(), dir).generic_string();
      r.add("http://localhost:1234/" + rel, read_json(entry.path()));
    }
    return r;
  }();
  return registry;
}

struct SuiteDraft {
  const char* folder;
  Draft draft;
};

class Conformance : public ::testing::TestWithParam<SuiteDraft> {};

TEST_P(Conformance, EveryRequiredTestPasses) {
  const auto [folder, draft] = GetParam();
  fs::path dir = suite_root() / "tests" / folder;
  if (!fs::is_directory(dir)) {
    GTEST_SKIP() << "JSON-Schema-Test-Suite not found at " << dir
                 << " (set TORVEL_JSON_SCHEMA_SUITE to the suite's folder)";
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  int passed = 0, failed = 0;
  std::vector<std::string> failures;
  for (const auto& file : files) {
    for (const auto& group : read_json(file)) {
      auto validator = Validator::compile(group["schema"], remotes(), draft);
      for (const auto& test : group["tests"]) {
        std::string name = file.filename().string() + " / " + group["description"].get<std::string>() + " / " +
                           test["description"].get<std::string>();
        bool expected = test["valid"].get<bool>();
        if (!validator) {
          ++failed;
          failures.push_back(name + ": compile error: " + validator.error().full_text());
          continue;
        }
        bool valid = validator->is_valid(test["data"]);
        auto errors = validator->errors(test["data"]);
        if (valid == expected && errors.empty() == expected) {
          ++passed;
          continue;
        }
        ++failed;
        failures.push_back(name + ": is_valid " + (valid ? "true" : "false") + ", " + std::to_string(errors.size()) +
                           " errors, expected " + (expected ? "valid" : "invalid"));
      }
    }
  }
  std::cout << "[ suite    ] " << folder << ": " << passed << " passed, " << failed << " failed\n";
  for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Suite, Conformance,
                         ::testing::Values(SuiteDraft{"draft4", Draft::Draft4}, SuiteDraft{"draft6", Draft::Draft6},
                                           SuiteDraft{"draft7", Draft::Draft7},
                                           SuiteDraft{"draft2019-09", Draft::Draft2019_09},
                                           SuiteDraft{"draft2020-12", Draft::Draft2020_12}),
                         [](const auto& info) {
                           std::string n = info.param.folder;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
