// Validations per second of the schema validator on typical structured-output
// schemas (bench/schema_cases.json), valid and invalid answers apart.
//
//   schema_bench [google-benchmark flags] [path/to/schema_cases.json]
//
// bench/schema_compare.py runs this next to jsonschema-rs and fastjsonschema.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "base/json.hpp"
#include "schema/validator.hpp"

using torvel::base::Json;
using torvel::schema::Validator;

namespace {

// Holds what every benchmark of one case needs: the schema for recompiling, its compiled
// validator, the valid and invalid instances, and valid_texts, the valid instances dumped back to
// text for the parse benchmark.
struct Case {
  std::string name;
  Json schema;
  Validator validator;
  std::vector<Json> valid, invalid;
  std::vector<std::string> valid_texts;
};

// The lambdas hold c by reference, so each Case must not move until the benchmarks run. That is
// why main fills the whole vector before registering any case.
void register_case(const Case& c) {
  // Items are iterations times instances, so the rate is validations per second: 1000 iterations
  // over 4 instances record 4000 items.
  auto per_instance = [](benchmark::State& state, std::size_t n) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  };
  benchmark::RegisterBenchmark(("is_valid/" + c.name + "/valid").c_str(), [&c, per_instance](benchmark::State& st) {
    for (auto _ : st)
      for (const auto& inst : c.valid) benchmark::DoNotOptimize(c.validator.is_valid(inst));
    per_instance(st, c.valid.size());
  });
  benchmark::RegisterBenchmark(("is_valid/" + c.name + "/invalid").c_str(), [&c, per_instance](benchmark::State& st) {
    for (auto _ : st)
      for (const auto& inst : c.invalid) benchmark::DoNotOptimize(c.validator.is_valid(inst));
    per_instance(st, c.invalid.size());
  });
  // errors returns the failures found for each invalid instance, so this times reporting them
  // rather than the yes-or-no check above.
  benchmark::RegisterBenchmark(("errors/" + c.name + "/invalid").c_str(), [&c, per_instance](benchmark::State& st) {
    for (auto _ : st)
      for (const auto& inst : c.invalid) benchmark::DoNotOptimize(c.validator.errors(inst));
    per_instance(st, c.invalid.size());
  });
  // Times the path from raw answer text to verdict; a text that fails to parse skips validation.
  benchmark::RegisterBenchmark(("parse_and_is_valid/" + c.name + "/valid").c_str(),
                               [&c, per_instance](benchmark::State& st) {
                                 for (auto _ : st)
                                   for (const auto& text : c.valid_texts) {
                                     auto value = torvel::base::parse_json(text);
                                     benchmark::DoNotOptimize(value && c.validator.is_valid(*value));
                                   }
                                 per_instance(st, c.valid_texts.size());
                               });
  benchmark::RegisterBenchmark(("compile/" + c.name).c_str(), [&c](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(Validator::compile(c.schema));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize strips the benchmark flags from argv, so the first argument left is the case file
  // path.
  benchmark::Initialize(&argc, argv);
  std::string path = argc > 1 ? argv[1] : "bench/schema_cases.json";
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  // static keeps the cases alive while the registered benchmarks run.
  static std::vector<Case> cases;
  for (const auto& c : Json::parse(text.str())) {
    auto v = Validator::compile(c["schema"]);
    if (!v) {
      std::cerr << c["name"] << ": " << v.error().full_text() << "\n";
      return 1;
    }
    Case k{c["name"].get<std::string>(), c["schema"], std::move(*v), {}, {}, {}};
    for (const auto& i : c["valid"]) {
      k.valid.push_back(i);
      k.valid_texts.push_back(i.dump());
    }
    for (const auto& i : c["invalid"]) k.invalid.push_back(i);
    // A benchmark of wrong answers measures nothing.
    for (const auto& i : k.valid)
      if (!k.validator.is_valid(i)) return std::cerr << k.name << ": a valid instance fails\n", 1;
    // An invalid instance must both fail is_valid and yield at least one error, so the is_valid
    // and errors runs reject the same inputs.
    for (const auto& i : k.invalid)
      if (k.validator.is_valid(i) || k.validator.errors(i).empty())
        return std::cerr << k.name << ": an invalid instance passes\n", 1;
    cases.push_back(std::move(k));
  }
  for (const auto& c : cases) register_case(c);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
