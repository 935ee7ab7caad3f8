// save_download and open_external: files that pages offer for download go into
// the user's Downloads folder under a free name; outside links go to the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/engine.hpp"

namespace orvela::app {

inline constexpr std::size_t MAX_CORE_FILE_BYTES = 104857600;
inline constexpr std::array<std::string_view, 3> EXTERNAL_SCHEMES{"http", "https", "mailto"};
inline constexpr std::size_t MAX_DOWNLOAD_NAME_CHARS = 150;
inline constexpr int MAX_DOWNLOAD_SUFFIX = 9999;
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "plik";
// The longest cleaned name: the number " (9999)" must still fit in the 255 bytes
// that Linux allows for a name.
inline constexpr std::size_t MAX_DOWNLOAD_NAME_BYTES = 255 - 7;

// Appends every character of text except control characters (U+0000..U+001F,
// U+007F..U+009F) and " * / : < > ? \ |.
void sanitize_file_name(std::string& output, std::string_view text);

// The file name for the name a page asked for: its last path component, cleaned,
// trimmed, without leading dots, at most 150 characters and 248 bytes, "plik"
// when nothing is left.
std::string clean_download_name(std::string_view name);

struct StemAndExtension {
    std::string stem;
    std::string extension;  // "" or "." and what follows the last dot
};
// Splits at the last "." unless it is the first character.
StemAndExtension split_download_name(std::string_view name);

// "stem (n)extension"
std::string numbered_download_name(const StemAndExtension& parts, int n);

// The command bodies. save_download answers the saved file's name; files of more
// than max_bytes decoded bytes are refused.
std::expected<std::string, std::string> save_download(platform::Engine& engine, std::string_view name,
                                                      std::string b64,
                                                      std::size_t max_bytes = MAX_CORE_FILE_BYTES);
std::expected<void, std::string> open_external(platform::Engine& engine, std::string_view url);

}  // namespace orvela::app
