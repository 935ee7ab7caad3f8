/*
 * Turns names, paths, times, entries and error numbers into the checked or printable forms the
 * folder operations use, with no disk access and no state. Paths are split at '/' and every piece
 * must pass the same name check, so later code can use a piece as a single component. Errors are
 * built as a kind with a message and become one text only when rendered. Bytes that may not be
 * valid UTF-8 are replaced or refused before they reach a message or a result.
 */
#include "folder/path_rules.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/system_error.hpp"

namespace orvela::folder {
namespace {

constexpr std::string_view OPEN_QUOTE = "\u201E";   // „
constexpr std::string_view CLOSE_QUOTE = "\u201D";  // ”

std::string in_quotes(std::string_view text) {
    std::string out;
    // The two quotation marks take three bytes each in UTF-8, hence the 6.
    out.reserve(text.size() + 6);
    out += OPEN_QUOTE;
    out += text;
    out += CLOSE_QUOTE;
    return out;
}

}  // namespace

std::string_view folder_error_kind_name(FolderErrorKind kind) {
    switch (kind) {
    case FolderErrorKind::TypeError: return "TypeError";
    case FolderErrorKind::NotFoundError: return "NotFoundError";
    case FolderErrorKind::TypeMismatchError: return "TypeMismatchError";
    case FolderErrorKind::InvalidModificationError: return "InvalidModificationError";
    case FolderErrorKind::NotAllowedError: return "NotAllowedError";
    case FolderErrorKind::QuotaExceededError: return "QuotaExceededError";
    case FolderErrorKind::NotReadableError: return "NotReadableError";
    }
    // Reached only when kind holds a value outside the enumerators. A new enumerator needs its own
    // case above.
    return "NotReadableError";
}

std::string render_folder_error(const FolderError& error) {
    std::string out(folder_error_kind_name(error.kind));
    out += ": ";
    out += error.message;
    return out;
}

// Appends instead of returning, so a caller can gather several entries in one string. Keys are
// written by hand in a fixed order, and only the name needs JSON escaping.
void write_folder_entry(const FolderEntry& entry, std::string& out) {
    out += "{\"name\":";
    // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. Letters
    // outside ASCII stay as they are.
    out += nlohmann::json(entry.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += entry.kind == FolderEntry::Kind::directory ? ",\"kind\":\"directory\"" : ",\"kind\":\"file\"";
    out += ",\"size\":";
    out += std::to_string(entry.size);
    out += ",\"mtime\":";
    // JSON has no form for infinity or NaN, so these become null.
    if (std::isfinite(entry.mtime)) {
        // to_chars, not printf: the decimal point must not follow the locale.
        char buf[400];
        // One decimal is always written, so 1500 gives 1500.0. The largest double has 309 digits
        // before the point, so 400 bytes hold any value and the error code needs no check.
        const auto end = std::to_chars(buf, buf + sizeof buf, entry.mtime, std::chars_format::fixed, 1).ptr;
        out.append(buf, end);
    } else {
        out += "null";
    }
    out += '}';
}

std::string folder_entry_json(const FolderEntry& entry) {
    std::string out;
    out.reserve(128);
    write_folder_entry(entry, out);
    return out;
}

double mtime_millis(std::int64_t seconds, std::int64_t nanoseconds) {
    // Borrows a second to make negative nanoseconds positive: (0, -1) becomes (-1, 999999999),
    // which lies before the epoch and gives 0. INT64_MIN returns early because subtracting one
    // would overflow.
    if (seconds <= 0 && nanoseconds >= -999'999'999 && nanoseconds <= -1) {
        if (seconds == INT64_MIN) return 0;
        seconds -= 1;
        nanoseconds += 1'000'000'000;
    }
    // Nanoseconds still out of range are dropped and the seconds kept: (5, -1) gives 5000.
    if (nanoseconds < 0 || nanoseconds > 999'999'999) nanoseconds = 0;
    if (seconds < 0 || (seconds == 0 && nanoseconds == 0)) return 0;
    // The largest 64-bit seconds times 1000 do not fit in 64 bits, so the sum is made in 128.
    // Parts of a millisecond are cut off: (2, 1500000) gives 2001.
    const unsigned __int128 millis =
        static_cast<unsigned __int128>(seconds) * 1000u + static_cast<unsigned __int128>(nanoseconds / 1'000'000);
    return static_cast<double>(millis);
}

FolderResult<void> check_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > MAX_NAME_BYTES)
        return std::unexpected(bad_name(name));
    // The loop has no step of its own: next_utf8_scalar moves i past the character it reads. An
    // empty result means invalid UTF-8 and fails the name.
    for (std::size_t i = 0; i < name.size();) {
        auto c = core::next_utf8_scalar(name, i);
        if (!c || *c == U'/' || *c == U'\\' || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F))
            return std::unexpected(bad_name(name));
    }
    return {};
}

// A leading, trailing or doubled '/' leaves an empty piece, which the name check refuses, so "/a",
// "a/" and "a//b" all fail. The pieces are views, so rel must outlive them.
FolderResult<std::vector<std::string_view>> split_relative_path(std::string_view rel) {
    std::vector<std::string_view> pieces;
    if (rel.empty()) return pieces;
    if (utf8_length(rel) > MAX_RELATIVE_PATH_CHARS) return std::unexpected(path_too_long());
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view piece =
            rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (auto ok = check_entry_name(piece); !ok) return std::unexpected(ok.error());
        pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        // For "a/bc" the first piece is taken from 0 to the slash at 1, and the second starts at 2
        // and runs to the end.
        start = slash + 1;
    }
    return pieces;
}

std::string root_display_name(std::string_view root) {
    // The last component: trailing '/' make no component.
    std::size_t end = root.size();
    while (end > 0 && root[end - 1] == '/') --end;
    if (end == 0) return utf8_lossy(root);
    // For "/srv/dane//" end has dropped from 11 to 9 and the slash is found at 4, which gives
    // "dane".
    const std::size_t slash = root.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view last = root.substr(start, end - start);
    // These components name no folder a user would recognise, so the whole path is shown.
    if (last == "." || last == "..") return utf8_lossy(root);
    return utf8_lossy(last);
}

std::string entry_display_name(std::string_view root, std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (last.empty()) return root_display_name(root);
    return std::string(last);
}

std::string os_error_text(int error_number) {
    std::string out = core::system_error_text(error_number);
    out += " (os error ";
    out += std::to_string(error_number);
    out += ')';
    return out;
}

// The default case keeps the error number in the message, since its kind alone does not tell the
// failures apart.
FolderError map_io_error(int error_number, std::string_view context) {
    switch (error_number) {
    case ENOENT: return {FolderErrorKind::NotFoundError, "nie ma: " + std::string(context)};
    case EACCES:
    case EPERM:
        return {FolderErrorKind::NotAllowedError, "system nie pozwala na dostęp: " + std::string(context)};
    default:
        return {FolderErrorKind::NotReadableError, std::string(context) + ": " + os_error_text(error_number)};
    }
}

FolderError path_too_long() { return {FolderErrorKind::TypeError, "za długa ścieżka"}; }

FolderError bad_name(std::string_view name) {
    return {FolderErrorKind::TypeError, "niepoprawna nazwa " + in_quotes(utf8_lossy(name))};
}

FolderError root_not_a_folder() { return {FolderErrorKind::NotFoundError, "wskazany folder nie jest folderem"}; }

FolderError leads_through_link(std::string_view rel) {
    return {FolderErrorKind::NotAllowedError, in_quotes(rel) + " prowadzi przez dowiązanie poza folder"};
}

FolderError unknown_root() {
    return {FolderErrorKind::NotFoundError, "aplikacja nie zna tego folderu, wskaż go ponownie"};
}

FolderError picked_folder_refused() {
    return {FolderErrorKind::NotAllowedError,
            "Ten folder jest za duży albo systemowy. Wskaż swój folder AI albo nowy, pusty folder."};
}

std::string temp_file_name(std::string_view target_name, std::string_view id32) {
    constexpr std::string_view infix = ".orvela-";
    constexpr std::string_view suffix = ".tmp";
    // With an id of 32 bytes this leaves 255 - 1 - 8 - 32 - 4 = 210 bytes for the name. The
    // subtraction is unsigned, so id32 must not exceed 242 bytes or it wraps around.
    const std::size_t budget = MAX_NAME_BYTES - 1 - infix.size() - id32.size() - suffix.size();
    std::size_t cut = 0, chars = 0;
    for (std::size_t i = 0; i < target_name.size() && chars < 80;) {
        std::size_t next = i;
        core::next_utf8_scalar(target_name, next);
        // Stopping before a character that would not fit keeps the cut on a boundary. A name of 80
        // four-byte characters is cut after 52 of them, at 208 bytes.
        if (next > budget) break;
        i = cut = next;
        ++chars;
    }
    std::string out = ".";
    out += target_name.substr(0, cut);
    out += infix;
    out += id32;
    out += suffix;
    return out;
}

// An empty value passes. Bytes from 0x80 up fail, so text outside ASCII has to arrive
// percent-encoded.
bool is_plain_header_value(std::string_view value) {
    for (char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

std::expected<std::string, std::string> decode_path_header(std::string_view value) {
    const auto failure = [] { return std::unexpected(std::string("TypeError: zła ścieżka")); };
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] != '%') {
            out.push_back(value[i++]);
            continue;
        }
        // Both digits must lie inside the value: "%4" fails here, while "%41" passes and gives
        // "A".
        if (i + 2 >= value.size()) return failure();
        const int hi = core::hex_digit_value(value[i + 1]);
        const int lo = core::hex_digit_value(value[i + 2]);
        if (hi < 0 || lo < 0) return failure();
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
    }
    // Checked only after decoding, because one character may span several escapes: "%C5%82" is the
    // two bytes of "ł".
    if (!is_valid_utf8(out)) return failure();
    return out;
}

}  // namespace orvela::folder
