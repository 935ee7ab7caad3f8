/*
 * Chooses a MIME type from a path's suffix and the file's bytes. content_type_for asks three
 * tables in turn: suffixes that settle the type at once, byte signatures, and suffixes that count
 * only when no signature matched; whatever is left becomes text/html. Each table is searched from
 * front to back and the first hit wins, so the order of the signatures matters. The returned views
 * point at string literals and stay valid for the whole run.
 */
#include "app/content_type.hpp"

#include <array>
#include <string>

namespace orvela::app {

namespace {

// Takes the text after the last dot, so "/a/LOGO.SVG" gives "svg". Without a dot the whole path is
// returned, and a dot in a folder name counts as well: "/v1.2/readme" gives "2/readme", which
// matches no entry.
std::string lower_suffix(std::string_view path) {
    auto dot = path.rfind('.');
    std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (char& c : ext) {
        // Folds ASCII letters only, which keeps the result independent of the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// Suffixes are written in lower case and without the dot, because they are compared exactly with
// the result of lower_suffix.
struct SuffixType {
    std::string_view suffix;
    std::string_view type;
};

// These win over the content: an .svg file that begins with "<?xml" stays image/svg+xml and does
// not become text/xml.
constexpr std::array SUFFIX_TYPES{
    SuffixType{"css", "text/css"},           SuffixType{"less", "text/css"},
    SuffixType{"sass", "text/css"},          SuffixType{"styl", "text/css"},
    SuffixType{"csv", "text/csv"},           SuffixType{"html", "text/html"},
    SuffixType{"js", "text/javascript"},     SuffixType{"mjs", "text/javascript"},
    SuffixType{"json", "application/json"},  SuffixType{"jsonld", "application/ld+json"},
    SuffixType{"svg", "image/svg+xml"},      SuffixType{"txt", "text/plain"},
};

constexpr std::array FALLBACK_TYPES{
    SuffixType{"bin", "application/octet-stream"},
    SuffixType{"ico", "image/vnd.microsoft.icon"},
    SuffixType{"mp4", "video/mp4"},
    SuffixType{"rtf", "application/rtf"},
};

// One signature: the bytes at an offset. A markup signature skips leading white
// space, compares without regard to ASCII case and must be followed by a blank
// or ">".
struct Signature {
    std::string_view type;
    std::string_view bytes;
    // Counted from the start of the body; markup signatures do not use it.
    std::size_t offset = 0;
    bool markup = false;
    // A second run of bytes that must follow at another offset (RIFF kinds, ftyp brands).
    std::string_view also = {};
    // Also counted from the start of the body, not from the end of the first run: "RIFF" at 0 and
    // "WEBP" at 8 leave bytes 4 to 7 free to hold any value.
    std::size_t also_offset = 0;
};

using namespace std::string_view_literals;

// The tag must be given in upper case, since markup_at_start folds only the body's letters.
constexpr Signature markup(std::string_view type, std::string_view tag) {
    return Signature{type, tag, 0, true};
}

// A signature that begins with another one must stand before it: "!<arch>\ndebian" before
// "!<arch>\n", and "#!AMR" before "#!". The sv suffix keeps zero bytes, at which a conversion from
// a plain literal would stop. Literals such as "\x7F" "ELF" are split because the hex escape would
// otherwise take in the E and F.
constexpr std::array SIGNATURES{
    // images
    Signature{"image/jpeg", "\xFF\xD8\xFF"sv},
    Signature{"image/png", "\x89PNG\r\n\x1A\n"sv},
    Signature{"image/gif", "GIF87a"sv},
    Signature{"image/gif", "GIF89a"sv},
    Signature{"image/webp", "RIFF"sv, 0, false, "WEBP"sv, 8},
    Signature{"image/tiff", "II*\0"sv},
    Signature{"image/tiff", "MM\0*"sv},
    Signature{"image/bmp", "BM"sv},
    Signature{"image/vnd.adobe.photoshop", "8BPS"sv},
    Signature{"image/vnd.microsoft.icon", "\0\0\1\0"sv},
    Signature{"image/avif", "ftypavif"sv, 4},
    Signature{"image/heif", "ftypheic"sv, 4},
    Signature{"image/heif", "ftypmif1"sv, 4},
    Signature{"image/jp2", "\0\0\0\x0CjP  "sv},
    Signature{"image/jxl", "\xFF\x0A"sv},
    // video
    Signature{"video/mp4", "ftypisom"sv, 4},
    Signature{"video/mp4", "ftypiso2"sv, 4},
    Signature{"video/mp4", "ftypmp41"sv, 4},
    Signature{"video/mp4", "ftypmp42"sv, 4},
    Signature{"video/mp4", "ftypavc1"sv, 4},
    Signature{"video/mp4", "ftypdash"sv, 4},
    Signature{"video/x-m4v", "ftypM4V "sv, 4},
    Signature{"video/quicktime", "ftypqt  "sv, 4},
    Signature{"video/webm", "\x1A\x45\xDF\xA3"sv},
    Signature{"video/x-msvideo", "RIFF"sv, 0, false, "AVI "sv, 8},
    Signature{"video/mpeg", "\0\0\1\xBA"sv},
    Signature{"video/mpeg", "\0\0\1\xB3"sv},
    Signature{"video/x-flv", "FLV\1"sv},
    // audio
    Signature{"audio/mpeg", "ID3"sv},
    Signature{"audio/mpeg", "\xFF\xFB"sv},
    Signature{"audio/mpeg", "\xFF\xF3"sv},
    Signature{"audio/mpeg", "\xFF\xF2"sv},
    Signature{"audio/m4a", "ftypM4A "sv, 4},
    Signature{"audio/ogg", "OggS"sv},
    Signature{"audio/x-flac", "fLaC"sv},
    Signature{"audio/x-wav", "RIFF"sv, 0, false, "WAVE"sv, 8},
    Signature{"audio/aiff", "FORM"sv, 0, false, "AIFF"sv, 8},
    Signature{"audio/midi", "MThd"sv},
    Signature{"audio/amr", "#!AMR"sv},
    // fonts
    Signature{"application/font-woff", "wOFF"sv},
    Signature{"application/font-woff", "wOF2"sv},
    Signature{"application/font-sfnt", "\0\1\0\0\0"sv},
    Signature{"application/font-sfnt", "OTTO"sv},
    // documents
    Signature{"application/pdf", "%PDF"sv},
    Signature{"application/rtf", "{\\rtf"sv},
    Signature{"application/postscript", "%!"sv},
    Signature{"application/vnd.sqlite3", "SQLite format 3\0"sv},
    // archives
    Signature{"application/zip", "PK\3\4"sv},
    Signature{"application/zip", "PK\5\6"sv},
    Signature{"application/zip", "PK\7\x08"sv},
    Signature{"application/gzip", "\x1F\x8B"sv},
    Signature{"application/x-bzip2", "BZh"sv},
    Signature{"application/x-xz", "\xFD" "7zXZ\0"sv},
    Signature{"application/x-7z-compressed", "7z\xBC\xAF\x27\x1C"sv},
    Signature{"application/vnd.rar", "Rar!\x1A\x07"sv},
    Signature{"application/x-tar", "ustar"sv, 257},
    Signature{"application/zstd", "\x28\xB5\x2F\xFD"sv},
    Signature{"application/x-lz4", "\x04\x22\x4D\x18"sv},
    Signature{"application/vnd.ms-cab-compressed", "MSCF"sv},
    Signature{"application/vnd.debian.binary-package", "!<arch>\ndebian"sv},
    Signature{"application/x-unix-archive", "!<arch>\n"sv},
    Signature{"application/wasm", "\0asm"sv},
    // executables
    Signature{"application/x-executable", "\x7F" "ELF"sv},
    Signature{"application/vnd.microsoft.portable-executable", "MZ"sv},
    Signature{"application/x-mach-binary", "\xFE\xED\xFA\xCE"sv},
    Signature{"application/x-mach-binary", "\xFE\xED\xFA\xCF"sv},
    Signature{"application/x-mach-binary", "\xCF\xFA\xED\xFE"sv},
    Signature{"application/x-mach-binary", "\xCE\xFA\xED\xFE"sv},
    Signature{"application/java", "\xCA\xFE\xBA\xBE"sv},
    Signature{"application/vnd.android.dex", "dex\n"sv},
    Signature{"application/x-shockwave-flash", "FWS"sv},
    Signature{"application/x-shockwave-flash", "CWS"sv},
    // text kinds
    markup("text/html", "<!DOCTYPE HTML"),
    markup("text/html", "<HTML"),
    markup("text/html", "<HEAD"),
    markup("text/html", "<SCRIPT"),
    markup("text/html", "<IFRAME"),
    markup("text/html", "<H1"),
    markup("text/html", "<DIV"),
    markup("text/html", "<FONT"),
    markup("text/html", "<TABLE"),
    markup("text/html", "<A"),
    markup("text/html", "<STYLE"),
    markup("text/html", "<TITLE"),
    markup("text/html", "<B"),
    markup("text/html", "<BODY"),
    markup("text/html", "<BR"),
    markup("text/html", "<P"),
    markup("text/html", "<!--"),
    Signature{"text/xml", "<?xml"sv},
    Signature{"text/x-shellscript", "#!"sv},
    Signature{"text/plain", "\xEF\xBB\xBF"sv},
    Signature{"text/plain", "\xFE\xFF"sv},
    Signature{"text/plain", "\xFF\xFE"sv},
};

// A body too short for the signature is simply no match: "ustar" at 257 needs at least 262 bytes.
bool bytes_at(std::span<const std::uint8_t> body, std::size_t offset, std::string_view bytes) {
    // The offset is tested first because the unsigned subtraction would wrap around for a body
    // shorter than the offset.
    if (offset > body.size() || body.size() - offset < bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // char may be signed, in which case "\xFF" would compare as -1 with the body's 255; the
        // cast prevents that.
        if (body[offset + i] != static_cast<std::uint8_t>(bytes[i])) return false;
    }
    return true;
}

bool markup_at_start(std::span<const std::uint8_t> body, std::string_view tag) {
    std::size_t i = 0;
    // The length test comes first, so an empty or all-blank body ends the loop at body.size()
    // without a read past the end.
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                               body[i] == '\r' || body[i] == '\f')) {
        ++i;
    }
    // The extra byte is the one read as next below. "<B>" has three bytes and passes for the tag
    // "<B"; "<B" alone does not.
    if (body.size() - i <= tag.size()) return false;  // the tag and one more byte
    for (std::size_t k = 0; k < tag.size(); ++k) {
        auto c = body[i + k];
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        if (c != static_cast<std::uint8_t>(tag[k])) return false;
    }
    // The byte after the tag keeps short tags from matching longer ones: "<BODY>" fails for "<B"
    // because an O follows, and is then found by its own entry.
    auto next = body[i + tag.size()];
    return next == ' ' || next == '>';
}

bool matches(const Signature& s, std::span<const std::uint8_t> body) {
    // Markup entries are decided here alone; their offset and second run play no part.
    if (s.markup) return markup_at_start(body, s.bytes);
    if (!bytes_at(body, s.offset, s.bytes)) return false;
    // An empty second run means that the first one is enough.
    return s.also.empty() || bytes_at(body, s.also_offset, s.also);
}

}  // namespace

// With an empty body no signature can match, so the suffix tables and the default decide. A path
// "/x" whose body starts with "%PDF" passes the first table and becomes application/pdf.
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> body) {
    auto ext = lower_suffix(path);
    for (const auto& entry : SUFFIX_TYPES) {
        if (entry.suffix == ext) return entry.type;
    }
    for (const auto& s : SIGNATURES) {
        // The text/plain signatures are passed over, so a body that starts with one of those byte
        // order marks goes on to the fallback suffixes and, without a hit there, to text/html.
        if (s.type != "text/plain" && matches(s, body)) return s.type;
    }
    for (const auto& entry : FALLBACK_TYPES) {
        if (entry.suffix == ext) return entry.type;
    }
    return "text/html";
}

}  // namespace orvela::app
