#include "ai/danger.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/white_space.hpp"

namespace pelorn::ai {

namespace {

using enum DangerLevel;

constexpr DangerRule kRules[] = {
    {R"(rm\s+(-[a-zA-Z]*f[a-zA-Z]*\s+)?/(\s|$))", Critical, "rm on root filesystem"},
    {R"(rm\s+-[a-zA-Z]*r[a-zA-Z]*f[a-zA-Z]*\s)", Critical, "recursive force delete"},
    {R"(rm\s+-[a-zA-Z]*f[a-zA-Z]*r[a-zA-Z]*\s)", Critical, "recursive force delete"},
    {R"(mkfs\.)", Critical, "format filesystem"},
    {R"(dd\s+.*of=/dev/)", Critical, "dd write to device"},
    {R"(>\s*/dev/sd[a-z])", Critical, "overwrite block device"},
    {R"(:\(\)\{.*\|.*\};:)", Critical, "fork bomb"},
    {R"(echo\s+.*>\s*/etc/passwd)", Critical, "overwrite passwd file"},
    {R"(echo\s+.*>\s*/etc/shadow)", Critical, "overwrite shadow file"},
    {R"(chmod\s+-R\s+777\s+/(\s|$))", Critical, "chmod 777 on root"},
    {R"(chown\s+-R\s+.*\s+/(\s|$))", Critical, "chown on root"},
    {R"(mv\s+/(\s|$))", Critical, "move root directory"},
    {R"(wget\s+.*\|\s*sh)", Critical, "pipe wget to shell"},
    {R"(curl\s+.*\|\s*sh)", Critical, "pipe curl to shell"},
    {R"(curl\s+.*\|\s*bash)", Critical, "pipe curl to bash"},
    {R"(chmod\s+777\s)", Warning, "chmod 777"},
    {R"(chmod\s+-R\s)", Warning, "recursive chmod"},
    {R"(chown\s+-R\s)", Warning, "recursive chown"},
    {R"(shutdown)", Warning, "system shutdown"},
    {R"(reboot)", Warning, "system reboot"},
    {R"(init\s+[06])", Warning, "system init runlevel change"},
    {R"(systemctl\s+(stop|disable|mask)\s)", Warning, "systemctl stop/disable"},
    {R"(kill\s+-9)", Warning, "force kill process"},
    {R"(killall\s)", Warning, "killall processes"},
    {R"(pkill\s)", Warning, "pkill processes"},
    {R"(iptables\s+-F)", Warning, "flush iptables rules"},
    {R"(iptables\s+-X)", Warning, "delete iptables chains"},
    {R"(DROP\s+TABLE)", Warning, "SQL DROP TABLE"},
    {R"(DROP\s+DATABASE)", Critical, "SQL DROP DATABASE"},
    {R"(TRUNCATE\s+TABLE)", Warning, "SQL TRUNCATE"},
    {R"(>\s*/dev/null\s+2>&1)", Warning, "discard all output"},
    {R"(rm\s+-[a-zA-Z]*r)", Warning, "recursive delete"},
    {R"(history\s+-c)", Warning, "clear shell history"},
    {R"(shred\s)", Warning, "secure file deletion"},
    {R"(fdisk\s)", Warning, "partition editor"},
    {R"(parted\s)", Warning, "partition editor"},
};

// Room for the set's DFA on long, hostile lines; past it the rules are tried one by one.
constexpr int64_t kSetMemory = 64 << 20;

// RE2's \s is ASCII only; the rules mean every Unicode white-space character.
std::string with_unicode_space(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's')
        out += util::kWhiteSpaceClass;
      else
        out.append(pattern.substr(i, 2));
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

[[noreturn]] void invalid_rule() {
  std::fputs("valid danger regex\n", stderr);
  std::abort();
}

RE2::Options rule_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kSetMemory);
  return options;
}

struct CompiledRules {
  CompiledRules() : set(rule_options(), RE2::UNANCHORED) {
    for (const auto& rule : kRules) {
      const std::string pattern = with_unicode_space(rule.pattern);
      if (set.Add(pattern, nullptr) < 0) invalid_rule();
      each.push_back(std::make_unique<RE2>(pattern, rule_options()));
      if (!each.back()->ok()) invalid_rule();
    }
    if (!set.Compile()) invalid_rule();
  }

  RE2::Set set;
  std::vector<std::unique_ptr<RE2>> each;
};

const CompiledRules& compiled() {
  static const CompiledRules rules;
  return rules;
}

}  // namespace

std::string_view danger_level_text(DangerLevel level) { return level == Critical ? "critical" : "warning"; }

std::span<const DangerRule> danger_rules() { return kRules; }

DangerCheckResult check_danger(std::string_view command) {
  const std::string_view text = util::trim_white_space(command);
  if (text.empty()) return {};
  const auto& rules = compiled();
  const re2::StringPiece piece(text.data(), text.size());
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (rules.set.Match(piece, &hits, &info)) return {&kRules[*std::min_element(hits.begin(), hits.end())]};
  if (info.kind != RE2::Set::kOutOfMemory) return {};
  for (size_t i = 0; i < rules.each.size(); ++i)
    if (RE2::PartialMatch(piece, *rules.each[i])) return {&kRules[i]};
  return {};
}

void write_json(bridge::JsonWriter& w, const DangerCheckResult& result) {
  w.begin_object().field("isDangerous", result.rule != nullptr);
  if (result.rule) {
    w.field("level", danger_level_text(result.rule->level))
        .field("rule", result.rule->pattern)
        .field("description", result.rule->description);
  } else {
    w.key("level").null().key("rule").null().key("description").null();
  }
  w.end_object();
}

}  // namespace pelorn::ai
