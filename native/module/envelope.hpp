// The request envelope `infer` takes, read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "client/core/infer.hpp"

namespace torvel::module {

struct Envelope {
  std::string model;
  client::StructuredInferRequest request;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  double timeout = 0;
  double idle_timeout = 0;
  double stall_timeout = 0;
  std::uint64_t validation_retries = 0;
};

// The JSON reader's message with its position on failure.
base::Result<Envelope> read_envelope(std::string_view raw);

struct CallSettings {
  base::Duration timeout;
  client::InferOptions options;
};

// "timeouts must be finite and positive" when any timeout is unusable.
base::Result<CallSettings> call_settings(const Envelope& envelope);

}  // namespace torvel::module
