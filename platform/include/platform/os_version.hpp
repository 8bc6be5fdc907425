// The operating-system text of the start-up banner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// "{product} {version} (build {build})". Windows: `ProductName`, `DisplayVersion`
/// and `CurrentBuildNumber` under HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion";
/// "Windows (version unknown)" when the key or `ProductName` cannot be read, and
/// an empty part for each other value that cannot be read. Linux: NAME and
/// VERSION_ID of /etc/os-release and the kernel release as the build;
/// "Linux (version unknown)" when there is no NAME. Reads only; never fails.
/// Thread safety: any thread.
[[nodiscard]] std::string os_version_text();

namespace detail {

/// The product name to show for a Windows build: Windows 11 kept the registry's
/// `ProductName` of Windows 10, so from build 22000 on the words "Windows 10"
/// (not followed by another digit) become "Windows 11". Every other name, Windows
/// Server included (Server 2022 is build 20348, Server 2025 build 26100 and
/// says so itself), and a build that is no decimal number, leave it as it is.
[[nodiscard]] std::string windows_product_name(std::string_view product, std::string_view build);

/// The banner's template "{} {} (build {})".
[[nodiscard]] std::string compose_os_text(std::string_view product, std::string_view version,
                                          std::string_view build);

/// The value of `key` in os-release text (KEY=value lines; double or single
/// quotes removed, backslash escapes inside double quotes resolved); nothing
/// when the key is absent.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view content, std::string_view key);

}  // namespace detail

}  // namespace platform
