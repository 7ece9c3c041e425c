#pragma once
// What the application is called and which version it is: one place, because the window title,
// the page, the credential store's service name and the update check all rely on these texts. The
// build sets them (CMakeLists.txt), so the desktop entry and the package say the same.
#include <string_view>

namespace pelorn::app {

inline constexpr std::string_view kProductName = PELORN_PRODUCT_NAME;  // "Pelorn"
inline constexpr std::string_view kVersion = PELORN_VERSION;           // "0.4.1"
inline constexpr std::string_view kPackageName = PELORN_PACKAGE_NAME;  // "pelorn"
inline constexpr std::string_view kDescription = PELORN_DESCRIPTION;
// Also the service name of every credential-store entry: changing it loses the stored secrets.
// The desktop knows the window by it too: it names the desktop entry and the window's class.
inline constexpr std::string_view kIdentifier = PELORN_IDENTIFIER;  // "app.pelorn.desktop"
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace pelorn::app
