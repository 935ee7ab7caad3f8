// The pure rules of folder access: relative paths and entry names, the folder
// error kinds with their texts, the entry record and its JSON form, modification
// times, and the path header of a raw write. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "core/text.hpp"

namespace orvela::folder {

// The largest file the folder commands read or write; exactly this size is allowed.
inline constexpr std::uint64_t MAX_CORE_FILE_BYTES = 104857600;

// The longest relative path, in characters (Unicode scalar values).
inline constexpr std::size_t MAX_RELATIVE_PATH_CHARS = 1024;
// The longest entry name, in bytes of UTF-8.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// In this order; the numbering is the order.
enum class FolderErrorKind {
    TypeError,
    NotFoundError,
    TypeMismatchError,
    InvalidModificationError,
    NotAllowedError,
    QuotaExceededError,
    NotReadableError,
};

struct FolderError {
    FolderErrorKind kind;
    std::string message;  // Polish, shown to the user

    bool operator==(const FolderError&) const = default;
};

template <class T>
using FolderResult = std::expected<T, FolderError>;

std::string_view folder_error_kind_name(FolderErrorKind kind);

// The one text a folder command answers for an error: "<kind>: <message>".
std::string render_folder_error(const FolderError& error);

// One file or folder inside the picked folder.
struct FolderEntry {
    enum class Kind { file, directory };

    std::string name;
    Kind kind = Kind::file;
    std::uint64_t size = 0;  // 0 for a folder
    double mtime = 0;        // whole milliseconds since the Unix epoch

    bool operator==(const FolderEntry&) const = default;
};

// Appends the entry as compact JSON: {"name":..,"kind":..,"size":..,"mtime":..}.
void write_folder_entry(const FolderEntry& entry, std::string& out);
std::string folder_entry_json(const FolderEntry& entry);

// A modification time (seconds and nanoseconds as the system reports them) in
// whole milliseconds; 0 for the epoch itself and anything before it.
double mtime_millis(std::int64_t seconds, std::int64_t nanoseconds);

// --- Names and paths -------------------------------------------------------

// One path component: not empty, not "." or "..", at most 255 bytes, no '/',
// '\', control characters or U+007F to U+009F. The name must be valid UTF-8.
FolderResult<void> check_entry_name(std::string_view name);

// The checked pieces of a relative path ("" gives no pieces): at most 1024
// characters, every piece a valid name. The pieces point into rel.
FolderResult<std::vector<std::string_view>> split_relative_path(std::string_view rel);

// The name shown for a folder path: its last component (the whole path when it
// has none, as "/"), invalid UTF-8 replaced by U+FFFD.
std::string root_display_name(std::string_view root);

// The part of rel after its last '/'; the root's display name for "".
std::string entry_display_name(std::string_view root, std::string_view rel);

// --- Errors of the file system ----------------------------------------------

// The system's English description of an error number followed by
// " (os error N)".
std::string os_error_text(int error_number);

// A failed system call as a folder error; context names the place.
FolderError map_io_error(int error_number, std::string_view context);

// Messages with their kinds.
FolderError path_too_long();
FolderError bad_name(std::string_view name);
FolderError root_not_a_folder();
FolderError leads_through_link(std::string_view rel);
FolderError unknown_root();
FolderError picked_folder_refused();

// Contexts of map_io_error besides the relative path.
inline constexpr std::string_view ROOT_CONTEXT = "wskazany folder";
inline constexpr std::string_view PARENT_CONTEXT = "folder nadrzędny";

// --- Text helpers -----------------------------------------------------------

using core::is_valid_utf8;
using core::utf8_length;
using core::utf8_lossy;

// The temporary file name of an atomic write beside the target:
// "." + name cut to 80 characters + ".orvela-" + id + ".tmp", with the name cut
// further, at a character boundary, so that the whole fits in 255 bytes.
std::string temp_file_name(std::string_view target_name, std::string_view id32);

// --- The raw write's headers ------------------------------------------------

// A header value counts only when every byte is a tab or 0x20 to 0x7E.
bool is_plain_header_value(std::string_view value);

// Percent-decodes the path header; every failure is "TypeError: zła ścieżka".
std::expected<std::string, std::string> decode_path_header(std::string_view value);

}  // namespace orvela::folder
