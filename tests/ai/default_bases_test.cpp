// The settings tab fills a new provider's base URL from the page's own table; a hosted or Ollama
// provider saved with it must reach exactly where the backend goes when no base is stored.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/chat.hpp"

namespace pelorn::ai {
namespace {

TEST(ProviderDefaultBases, PageTableMatchesTheBackendsDefaults) {
  std::ifstream file(PELORN_SOURCE_DIR "/ui/src/components/ai/providerDefaultBases.json");
  ASSERT_TRUE(file) << "the page's table of default bases is missing";
  const auto page = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(file), {}));

  std::set<std::string> types;
  for (const auto& [type, base] : page.items()) {
    types.insert(type);
    SCOPED_TRACE(type);
    if (type == "local") {
      // The engine's own port decides; the backend ignores any base for it.
      EXPECT_EQ(default_base(type), "");
    } else if (type == "custom") {
      // The form holds no base, and the backend's default for it applies.
      EXPECT_EQ(base, "");
    } else {
      EXPECT_EQ(base.get<std::string>(), default_base(type));
    }
  }
  EXPECT_EQ(types, (std::set<std::string>{"claude", "openai", "gemini", "deepseek", "ollama", "grok", "mistral", "glm",
                                          "minimax", "doubao", "local", "custom"}));
}

}  // namespace
}  // namespace pelorn::ai
