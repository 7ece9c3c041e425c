#pragma once
// AI provider records: the API style a provider speaks, the stored provider, the input the page
// sends to add or change one, how a row becomes a record, and the JSON forms. No record written to
// the page carries a key of any kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/json_writer.hpp"
#include "storage/db.hpp"

namespace pelorn::ai {

enum class ProviderType { Claude, OpenAi, Gemini, DeepSeek, Ollama, Grok, Mistral, Glm, MiniMax, Doubao, Local, Custom };

// An exact, case-sensitive match of one of the eleven named types; anything else, "custom"
// included, is Custom. Rows keep the text as sent, so "Claude" stays "Claude" and reads as Custom.
ProviderType parse_provider_type(std::string_view text);
std::string_view provider_type_text(ProviderType type);

struct AiProvider {
  std::string id;
  std::string name;
  ProviderType provider_type = ProviderType::Custom;
  std::optional<storage::Blob> api_key_enc;  // legacy key column; never written to JSON
  std::optional<std::string> api_base_url;
  std::string model;
  std::int32_t max_tokens = 4096;
  double temperature = 0.7;
  bool is_default = false;
  std::string created_at;
  std::string updated_at;
};

struct ProviderInput {
  std::string name;
  std::string provider_type;  // stored as sent
  std::optional<std::string> api_key;
  std::optional<std::string> api_base_url;
  std::string model;
  std::int32_t max_tokens = 4096;
  double temperature = 0.7;
  bool is_default = false;
};

// The columns provider_from_row reads, in its order.
inline constexpr std::string_view kProviderColumns =
    "id, name, provider_type, api_key_enc, api_base_url, model, max_tokens, temperature, is_default, created_at, "
    "updated_at";
// None when max_tokens does not fit its field; other unreadable columns are the row's error.
std::optional<AiProvider> provider_from_row(const storage::Row& row);

void write_json(bridge::JsonWriter& w, const AiProvider& provider);

}  // namespace pelorn::ai

namespace pelorn::bridge {

template <>
struct Decode<ai::ProviderInput> {
  static Result<ai::ProviderInput> from(const JValue& v);
};

}  // namespace pelorn::bridge
