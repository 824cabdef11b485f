#pragma once
// One JSON type for the whole product. Insertion order is kept because several formats (stored
// bundle records, statistics payloads, the bridge's answers) are read by people and compared in tests.
#include <nlohmann/json.hpp>

namespace lumorel {
using Json = nlohmann::ordered_json;
}  // namespace lumorel
