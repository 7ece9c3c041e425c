#pragma once
// What the application is called and which version it is: one place, because the window title,
// the page, the credential store's service name and the update check all rely on these texts.
#include <string_view>

namespace pelorn::app {

inline constexpr std::string_view kProductName = "Pelorn";
inline constexpr std::string_view kVersion = PELORN_VERSION;  // "0.4.1", from the build
inline constexpr std::string_view kPackageName = "pelorn";
inline constexpr std::string_view kDescription = "Open-source AI-native SSH client";
// Also the service name of every credential-store entry: changing it loses the stored secrets.
inline constexpr std::string_view kIdentifier = "app.pelorn.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace pelorn::app
