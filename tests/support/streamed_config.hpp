#pragma once
// A configuration file whose payload is written a piece at a time and deflated as it comes: the
// tests hand the import files far larger inflated than they are, without holding the text whole.
#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

namespace pelorn::test {

using PayloadWriter = std::function<void(std::string_view piece)>;

// `write` is given the function that takes each next piece of the payload's text.
Result<void> write_streamed_config(const std::filesystem::path& file, std::string_view password,
                                   const std::function<void(const PayloadWriter&)>& write);

}  // namespace pelorn::test
