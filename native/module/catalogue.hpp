// The JSON text list_models resolves to.
#pragma once

#include <string>
#include <string_view>

#include "client/hosted.hpp"

namespace torvel::module {

// {"source": ..., "models": [...], "notices": [...]}, compact. Each model has
// id, context_window, pricing {prompt, completion}, reasoning_levels
// [{effort, description}], default_reasoning_effort, service_tiers
// [{id, name, description}] and supports_image_input (true, false, or null
// when the catalogue does not say), in that order; an absent optional member
// is left out. A notice is "<provider>: <message>".
std::string catalogue_json(std::string_view source, const client::ModelCatalogue& catalogue);

}  // namespace torvel::module
