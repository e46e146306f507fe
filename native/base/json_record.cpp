/*
 * Reads a strict record's members one key at a time: each name is matched against the field table
 * by a linear search, and unlisted names go to the unknown-member callback or become an error. The
 * trailing-text check and then the missing-field check run only after the closing brace.
 */
#include "base/json_record.hpp"

#include <vector>

namespace torvel::base {

Result<void> read_record_fields(JsonReader& r, std::span<const RecordField> fields, const RecordOptions& options) {
  std::vector<bool> seen(fields.size(), false);
  while (true) {
    auto key = r.next_key();
    TORVEL_TRY(key);
    if (!*key) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != **key) ++i;
    if (i == fields.size()) {
      if (!options.unknown) {
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& f : fields) names.push_back(f.name);
        return fail(r.unknown_field(**key, names));
      }
      TORVEL_TRY(options.unknown(std::move(**key), r));
      continue;
    }
    // With LastWins the field's reader simply runs again on the later value.
    if (seen[i] && options.duplicates == Duplicates::Refused) return fail(r.duplicate_field(fields[i].name));
    seen[i] = true;
    TORVEL_TRY(fields[i].read(r));
  }
  if (options.whole_text) TORVEL_TRY(r.finish());
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return fail(r.missing_field(fields[i].name));
  return {};
}

}  // namespace torvel::base
