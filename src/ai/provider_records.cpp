/*
 * Turns stored rows into provider records, writes those records as JSON for the page, and decodes
 * the page's input. A row's type text becomes an enum value through one constant name table, and
 * the JSON writer goes back through the same table. Rows are read by column position, so the
 * reader depends on the order of kProviderColumns.
 */
#include "ai/provider_records.hpp"

#include <array>
#include <limits>

namespace pelorn::ai {

namespace {

// In enumeration order; Custom is what no name matches.
constexpr std::array<std::string_view, 12> kTypeTexts = {"claude", "openai", "gemini", "deepseek", "ollama", "grok",
                                                         "mistral", "glm",    "minimax", "doubao", "local", "custom"};

}  // namespace

ProviderType parse_provider_type(std::string_view text) {
  // The index doubles as the enum value, so "gemini" at 2 gives Gemini. The loop stops before the
  // last entry, as the fallback below already covers "custom".
  for (size_t i = 0; i + 1 < kTypeTexts.size(); ++i)
    if (kTypeTexts[i] == text) return static_cast<ProviderType>(i);
  return ProviderType::Custom;
}

// Indexes without a bounds check: a new enum value needs its text at the same position in the
// table.
std::string_view provider_type_text(ProviderType type) { return kTypeTexts[static_cast<size_t>(type)]; }

std::optional<AiProvider> provider_from_row(const storage::Row& row) {
  AiProvider p;
  p.id = row.text(0);
  p.name = row.text(1);
  p.provider_type = parse_provider_type(row.text(2));
  p.api_key_enc = row.optional_blob(3);
  p.api_base_url = row.optional_text(4);
  p.model = row.text(5);
  const std::int64_t max_tokens = row.int64(6);
  p.temperature = row.real(7);
  p.is_default = row.boolean(8);
  p.created_at = row.text(9);
  p.updated_at = row.text(10);
  // Tested at 64 bits, before the cast could change the value: 2147483647 passes, 2147483648 gives
  // no record.
  if (max_tokens < std::numeric_limits<std::int32_t>::min() || max_tokens > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  p.max_tokens = static_cast<std::int32_t>(max_tokens);
  return p;
}

// The type is written from the enum, not from the row's text: a row holding "Claude" goes out as
// "custom".
void write_json(bridge::JsonWriter& w, const AiProvider& p) {
  w.begin_object()
      .field("id", p.id)
      .field("name", p.name)
      .field("providerType", provider_type_text(p.provider_type))
      .field("apiBaseUrl", p.api_base_url)
      .field("model", p.model)
      .field("maxTokens", p.max_tokens)
      .field("temperature", p.temperature)
      .field("isDefault", p.is_default)
      .field("createdAt", p.created_at)
      .field("updatedAt", p.updated_at)
      .end_object();
}

}  // namespace pelorn::ai

namespace pelorn::bridge {

Result<ai::ProviderInput> Decode<ai::ProviderInput>::from(const JValue& v) {
  using ai::ProviderInput;
  // The two defaults repeat the member initializers of ProviderInput; change them together.
  return read_record<ProviderInput>(v, "ProviderInput", required("name", &ProviderInput::name),
                                    required("providerType", &ProviderInput::provider_type),
                                    optional_field("apiKey", &ProviderInput::api_key),
                                    optional_field("apiBaseUrl", &ProviderInput::api_base_url),
                                    required("model", &ProviderInput::model),
                                    with_default("maxTokens", &ProviderInput::max_tokens, 4096),
                                    with_default("temperature", &ProviderInput::temperature, 0.7),
                                    required("isDefault", &ProviderInput::is_default));
}

}  // namespace pelorn::bridge
