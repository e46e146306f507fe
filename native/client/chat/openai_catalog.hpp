// The OpenAI-compatible model listing ("GET /v1/models") and how its entries
// become ModelMetadata for each provider dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "client/core/backend.hpp"

namespace torvel::client {

// One byte on the client; any value other than 2 and 3 maps as Generic.
enum class CatalogStyle : std::uint8_t { Generic = 0, DeepSeek = 2, Kimi = 3 };

struct ModelArchitecture {
  std::vector<std::string> input_modalities;
};

struct ModelPricingEntry {
  std::string prompt;
  std::string completion;
};

struct KimiThinkEfforts {
  bool support = false;
  std::vector<std::string> valid_efforts;
  std::optional<std::string> default_effort;
};

struct ModelEntry {
  std::string id;
  std::vector<std::string> supported_parameters;
  std::optional<base::Json> default_parameters;
  std::optional<ModelArchitecture> architecture;
  std::optional<std::uint32_t> context_length;
  std::optional<ModelPricingEntry> pricing;
  std::optional<bool> supports_image_in;
  bool supports_reasoning = false;
  std::optional<std::string> supports_thinking_type;
  std::optional<KimiThinkEfforts> think_efforts;

  ModelMetadata to_model_metadata() const;
  ModelMetadata to_kimi_model_metadata() const;
  ModelMetadata to_deepseek_model_metadata() const;
};

// The "data" array of a listing; absent means no models. Unknown members are
// ignored; an entry without "id" fails the whole listing.
base::Result<std::vector<ModelEntry>> parse_models_response(std::string_view text);

std::vector<ReasoningLevelPreset> generic_reasoning_presets();
std::vector<ReasoningLevelPreset> deepseek_reasoning_presets();

// The entry mapped by the client's catalogue style.
ModelMetadata to_metadata(const ModelEntry& entry, CatalogStyle style);

// Host name that puts a Chat Completions client into OpenRouter mode.
inline constexpr std::string_view OPENROUTER_API_HOST = "openrouter.ai";

}  // namespace torvel::client
