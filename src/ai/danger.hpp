#pragma once
// The dangerous-command check: one command line graded against a fixed list of destructive or
// risky patterns. Local, stateless and safe to call from any thread.
#include <optional>
#include <span>
#include <string_view>

#include "bridge/json_writer.hpp"

namespace pelorn::ai {

enum class DangerLevel { Warning, Critical };
std::string_view danger_level_text(DangerLevel level);  // "warning", "critical"

struct DangerRule {
  std::string_view pattern;  // as the rule is shown to the page
  DangerLevel level;
  std::string_view description;
};

// The rules in the order they are tried; the first that matches is reported.
std::span<const DangerRule> danger_rules();

struct DangerCheckResult {
  const DangerRule* rule = nullptr;  // none: not dangerous
};

// Trims `command` of Unicode white space and finds the first rule whose pattern occurs anywhere in
// what is left. Provider text runs through here, so matching takes linear time in its length.
DangerCheckResult check_danger(std::string_view command);

// {"isDangerous", "level", "rule", "description"}, the last three null when nothing matched.
void write_json(bridge::JsonWriter& w, const DangerCheckResult& result);

}  // namespace pelorn::ai
