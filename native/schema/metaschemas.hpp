#pragma once

#include <string_view>
#include <vector>

namespace torvel::schema::detail {

struct MetaschemaText {
  std::string_view uri;  // without the empty fragment
  std::string_view json;
};

const std::vector<MetaschemaText>& metaschema_texts();

}  // namespace torvel::schema::detail
