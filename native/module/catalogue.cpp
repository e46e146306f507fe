/*
 * Builds the compact JSON text that a model listing resolves to: catalogue_json turns each model
 * into an object through model_json, flattens each notice to a string and puts the source first.
 * Ordered JSON keeps keys in insertion order, so the order of the assignments below is the order
 * in the output.
 */
#include "module/catalogue.hpp"

#include <nlohmann/json.hpp>

namespace torvel::module {
namespace {

using Ordered = nlohmann::ordered_json;

// An absent optional member is left out entirely, while reasoning_levels and service_tiers are
// always written, as empty arrays when there are none.
Ordered model_json(const client::ModelMetadata& m) {
  Ordered out = Ordered::object();
  out["id"] = m.id;
  if (m.context_window) out["context_window"] = *m.context_window;
  if (m.pricing) out["pricing"] = Ordered{{"prompt", m.pricing->prompt}, {"completion", m.pricing->completion}};
  Ordered levels = Ordered::array();
  for (const auto& l : m.reasoning_levels) levels.push_back(Ordered{{"effort", l.effort}, {"description", l.description}});
  out["reasoning_levels"] = std::move(levels);
  if (m.default_reasoning_effort) out["default_reasoning_effort"] = *m.default_reasoning_effort;
  Ordered tiers = Ordered::array();
  for (const auto& t : m.service_tiers)
    tiers.push_back(Ordered{{"id", t.id}, {"name", t.name}, {"description", t.description}});
  out["service_tiers"] = std::move(tiers);
  // Unknown becomes an explicit null rather than a missing key, so every model object carries this
  // member.
  switch (m.supports_image_input) {
    case client::ImageInputSupport::Yes: out["supports_image_input"] = true; break;
    case client::ImageInputSupport::No: out["supports_image_input"] = false; break;
    case client::ImageInputSupport::Unknown: out["supports_image_input"] = nullptr; break;
  }
  return out;
}

}  // namespace

std::string catalogue_json(std::string_view source, const client::ModelCatalogue& catalogue) {
  Ordered models = Ordered::array();
  for (const auto& m : catalogue.models) models.push_back(model_json(m));
  Ordered notices = Ordered::array();
  for (const auto& n : catalogue.notices)
    notices.push_back(n.provider.empty() ? n.message : n.provider + ": " + n.message);
  Ordered out = Ordered::object();
  out["source"] = std::string(source);
  out["models"] = std::move(models);
  out["notices"] = std::move(notices);
  // Provider texts are not trusted to be UTF-8; a bad byte must not lose the
  // whole listing.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace torvel::module
