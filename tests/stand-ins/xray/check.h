#pragma once
// Xray stand-in (a test double, never shipped): the checks current Xray's config loader makes
// on what it is given, so that a configuration Xray would refuse is refused here too, with
// the error chain Xray prints. Sources: XTLS/Xray-core v26.7.28, infra/conf/*.go.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace xray_standin {

using Json = nlohmann::ordered_json;

// The error chain current Xray prints after "Failed to start: main: failed to load config
// files: [FILE] > ", or none when it would load the configuration.
std::optional<std::string> refusal(const Json& config);

}  // namespace xray_standin
