// The URL Standard's basic parser (with or without a base URL, no state
// override) and the URL serialiser. The input is UTF-8; the parser works on its
// bytes, which is exact for every rule here because each rule either tests an
// ASCII character or percent-encodes every non-ASCII byte alike. Hosts go through
// IDNA (UTS #46, non-transitional) with ICU.
#include "core/url.hpp"

#include "core/text.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace orvela::core {
namespace {

// ---------------------------------------------------------------------------
// Character classes and percent-encode sets

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

using EncodeSet = std::array<bool, 256>;

// Builds a table indexed by byte value, where true means "percent-encode". Without a base it
// starts from the control characters and every byte above 0x7E, so non-ASCII bytes are encoded in
// every set derived from it; with a base it copies that set and adds the extra characters.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base = nullptr) {
    EncodeSet set{};
    if (base) {
        set = *base;
    } else {
        for (int b = 0; b < 256; ++b) set[b] = b < 0x20 || b > 0x7E;
    }
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// The sets grow from one another, so a character added here reaches all the sets below. None of
// them contains "%", which is why escapes already present in the input pass through unchanged
// instead of becoming "%25".
constexpr EncodeSet C0_SET = make_set("");
constexpr EncodeSet FRAGMENT_SET = make_set(" \"<>`", &C0_SET);
constexpr EncodeSet QUERY_SET = make_set(" \"#<>", &C0_SET);
constexpr EncodeSet SPECIAL_QUERY_SET = make_set("'", &QUERY_SET);
constexpr EncodeSet PATH_SET = make_set("?^`{}", &QUERY_SET);
constexpr EncodeSet USERINFO_SET = make_set("/:;=@[\\]|", &PATH_SET);

// Appends one byte, raw or as "%" and two upper-case digits: a space (0x20) in the path set
// becomes "%20". A non-ASCII character is handled byte by byte, so é (C3 A9) becomes "%C3%A9".
void percent_encode_into(std::string& out, char c, const EncodeSet& set) {
    auto b = static_cast<unsigned char>(c);
    if (!set[b]) {
        out.push_back(c);
        return;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 15]);
}

std::string percent_encode(std::string_view text, const EncodeSet& set) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) percent_encode_into(out, c, set);
    return out;
}

// ---------------------------------------------------------------------------
// Schemes

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// "file" is special but has no default port, so it needs its own test here.
bool is_special(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

// ---------------------------------------------------------------------------
// Hosts

constexpr bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

constexpr bool is_forbidden_domain_code_point(char c) {
    auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// Returns at least one part, so callers may use back() without a test: "" gives one empty part and
// "a..b" gives "a", "" and "b". The parts are views into text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The IPv4 number parser: nullopt on failure. Values beyond 2^32 saturate, which
// the caller refuses like any value too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part, as in "1..2", is refused here, whereas a bare prefix such as "0x" counts as
    // zero further down.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // A leading zero selects octal, so "010" is 8 and "09" is refused. A lone "0" is too short
        // for this branch and is read as decimal.
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : input) {
        int digit;
        if (radix == 16 && is_hex(c)) {
            digit = hex_digit_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * std::uint64_t(radix) + std::uint64_t(digit);
        // The cap is 36 bits wide, so multiplying it by 16 and adding a digit still fits in 64
        // bits, however many digits follow.
        if (value > 0xFFFFFFFFFull) value = 0xFFFFFFFFFull;  // saturate, still too large
    }
    return value;
}

// Decides whether parse_host must treat the domain as an IPv4 address. One trailing dot is
// ignored, so "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) all_digits = all_digits && is_digit(c);
        // Plain digits count even when they are no valid number: "a.09" fails as octal, yet it
        // must be sent to parse_ipv4 and refused there instead of passing as a name.
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes that the others leave.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With k parts the last one may use 5 - k bytes. "127.1" has two, so the limit is 2^24; the
    // result is 1 + (127 << 24), which is 127.0.0.1. A single part may use all 32 bits.
    std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return std::uint32_t(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

// Fills the eight pieces from left to right and notes in compress where "::" stood; the pieces
// after it are moved to the right end once the input is used up. compress stays -1 while no "::"
// has been seen. The input comes without its brackets.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end gives NUL, which matches none of the characters tested below, so
    // looking ahead needs no bounds check.
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    auto eof = [&] { return p >= input.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // "::" takes up one piece index of its own, here and in the loop, so it stands for at
        // least one zero piece.
        ++piece_index;
        compress = piece_index;
    }
    while (!eof()) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros on either side open.
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && !eof() && is_hex(at(p))) {
            value = value * 16 + unsigned(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (!eof() && at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to a dotted decimal number, so p goes
            // back to read them again in base 10.
            p -= std::size_t(length);
            // The dotted part fills two pieces, so it can start at index 6 at the latest.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof() || !is_digit(at(p))) return std::nullopt;
                while (!eof() && is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A further digit after a leading zero is refused: "0" is accepted, "01"
                        // is not.
                        return std::nullopt;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece, the first in the high byte: 192 and 168 give
                // 192 * 256 + 168 = 0xC0A8. The index moves on after the second and the fourth.
                address[std::size_t(piece_index)] =
                    std::uint16_t(address[std::size_t(piece_index)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            // A single colon at the end promises a piece that does not follow, so "1:" is refused.
            // A closing "::" gets through because its second colon is taken at the top of the
            // loop.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[std::size_t(piece_index)] = std::uint16_t(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, last one first. For "1::2" the pieces are 1, 0,
        // 2 with compress 2 and piece_index 3, so one swap exchanges index 2 with index 7 and
        // leaves zeros between.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[std::size_t(piece_index)], address[std::size_t(compress + swaps - 1)]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces must be given; this also refuses the empty input of "[]".
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[std::size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[std::size_t(j)] == 0) ++j;
        // best_len starts at 1, so a lone zero piece is not shortened, and the strict comparison
        // keeps the earlier of two equal runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[std::size_t(i)] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes
            // "::". Only a run at the very start needs both: 1,0,0,0,0,0,0,2 becomes "1:" then ":"
            // then "2".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        unsigned v = address[std::size_t(i)];
        std::string piece;
        // The loop body runs at least once, so a zero piece outside the compressed run is written
        // as "0".
        do {
            piece.insert(piece.begin(), HEX[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// UTS #46 ToASCII with the URL Standard's settings: non-transitional, CheckBidi
// and CheckJoiners on, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off.
// An ASCII domain without a punycode label only needs lower-casing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII names return here without ICU and therefore keep working when ICU cannot be
    // opened. A label starting with "xn--" goes on, because its punycode has to be checked.
    if (ascii) {
        std::string lowered;
        for (char c : domain) lowered.push_back(to_lower(c));
        bool punycode = false;
        for (auto label : split(lowered, '.')) punycode = punycode || label.starts_with("xn--");
        if (!punycode) return lowered;
    }
    // Opened once and kept for the life of the process. A failure is kept as well: every later
    // domain that needs ICU is then refused.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                                      &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (!idna || domain.size() > 0x7FFFFFFF) return std::nullopt;
    // Errors that only the switched-off checks raise.
    constexpr std::uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses that; a second overflow ends in nullopt.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                                int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(std::size_t(length) + 1, '\0');
            continue;
        }
        // ICU reports a bad domain through info.errors while status still says success, so both
        // must be tested.
        if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0) return std::nullopt;
        out.resize(std::size_t(length));
        return out;
    }
    return std::nullopt;
}

// The host of a non-special scheme: no lower-casing, no IDNA and no IPv4 reading. "%" is
// permitted, so "a%20b" stays as written, and an empty input gives an empty host.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    for (char c : input)
        if (is_forbidden_host_code_point(c)) return std::nullopt;
    return percent_encode(input, C0_SET);
}

// Returns the host in serialised form. Brackets mean IPv6 for every scheme; after that, is_opaque
// separates the hosts of non-special schemes from domains, which are decoded, mapped to ASCII and
// then tested for IPv4.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    // Decoding comes before the checks below, so an escape cannot hide a character from them:
    // "a%2Fb" becomes "a/b" and is refused for its slash. Escapes that give broken UTF-8 turn into
    // U+FFFD before ICU sees them.
    std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::nullopt;
        return serialize_ipv4(*ipv4);
    }
    return ascii;
}

// ---------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
    // Accepts "C|" as well as "C:". The path state rewrites the bar to a colon when the letter is
    // the first segment of a file path.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// Folds ASCII letters only; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

// The path buffer keeps escapes undecoded, so a dot may also appear as "%2e" in either case, and
// each mixture has to be recognised.
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// ---------------------------------------------------------------------------
// The state machine

enum class State {
    // What the parser expects at the current character. Parser::run moves between these states,
    // often handing the same character to the next state by stepping back first.
    scheme_start, scheme, no_scheme, special_relative_or_authority, special_authority_slashes,
    special_authority_ignore_slashes, path_or_authority, relative, relative_slash, authority, host, port, file,
    file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

// A serialised list path ("/a/b", "/", "") as its segments.
std::vector<std::string> path_segments(const std::string& path) {
    std::vector<std::string> out;
    // An empty path has no segments, while "/" has one empty segment. The difference must survive,
    // since joining writes a slash before each segment. "/a/" gives "a" and "".
    if (path.empty()) return out;
    for (auto segment : split(std::string_view(path).substr(1), '/')) out.emplace_back(segment);
    return out;
}

// The rest of the input, from p on, starts with a Windows drive letter ("C:",
// "c|") that is the whole rest or is followed by "/", "\\", "?" or "#".
bool starts_with_windows_drive_letter(std::string_view rest) {
    // The character after the letter decides: "C:/x" and "c|" match, but "C:x" does not and is
    // read as an ordinary relative path.
    if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
    if (rest.size() == 2) return true;
    char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The working state of one parse. It is filled by parse_url and used for a single run, which moves
// the result out of url.
struct Parser {
    std::string input;
    // Borrowed from the caller and null when there is no base; the relative states are entered
    // only when it is set.
    const Url* base = nullptr;
    Url url;
    // The list path while it is being built. It is joined into url.path at the end of run, whereas
    // an opaque path is written to url.path directly and leaves this empty.
    std::vector<std::string> segments;
    // The raw or encoded text of the part being read. A state that finishes with it clears it
    // before the next one starts, except where a drive letter is passed on as the first path
    // segment.
    std::string buffer;
    bool at_sign_seen = false;
    // True between "[" and "]" in a host, where a colon belongs to the IPv6 address and does not
    // start a port.
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool special = false;

    void shorten_path() {
        if (url.scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments[0]))
            return;
        if (!segments.empty()) segments.pop_back();
    }

    // Tests the text after position p, not at p itself. The length test also keeps substr from
    // throwing when p is at the end.
    bool remaining_starts_with(std::size_t p, std::string_view s) const {
        return p + 1 <= input.size() && std::string_view(input).substr(p + 1).starts_with(s);
    }

    std::optional<Url> run();
};

// Runs the state machine over the input and one step past its end, so that each state can finish
// its part there. nullopt means that the input is not a valid URL or is relative without a usable
// base.
std::optional<Url> Parser::run() {
    State state = State::scheme_start;
    const std::size_t n = input.size();
    // p may step back below zero by one ("decrease pointer by 1" at the start),
    // so it runs as a signed index.
    for (std::ptrdiff_t p = 0;; ++p) {
        // A NUL byte can also occur in the input, so the end is told by eof and not by c alone.
        const bool eof = p >= std::ptrdiff_t(n);
        const char c = eof ? '\0' : input[std::size_t(p)];
        const auto up = std::size_t(p);
        switch (state) {
            case State::scheme_start:
                if (!eof && is_alpha(c)) {
                    buffer.push_back(to_lower(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    // Cancels the loop's own increment, so the next state sees this same
                    // character. Every "--p" in the states below works this way.
                    --p;
                }
                break;

            case State::scheme:
                if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(to_lower(c));
                } else if (!eof && c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    special = is_special(url.scheme);
                    if (url.scheme == "file") {
                        // Tested before the other special schemes, because file URLs have their
                        // own rules for slashes, hosts and drive letters.
                        state = State::file;
                    } else if (special && base && base->scheme == url.scheme) {
                        state = State::special_relative_or_authority;
                    } else if (special) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with(up, "/")) {
                        state = State::path_or_authority;
                        // Skips the slash just seen ahead, so the next state looks at the
                        // character after it.
                        ++p;
                    } else {
                        // Neither special nor followed by a slash, as in "mailto:a": the rest is
                        // one opaque string without segments.
                        url.opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    // Not a scheme after all: read the whole input again as
                    // relative to the base.
                    buffer.clear();
                    state = State::no_scheme;
                    // The loop's increment brings this to 0.
                    p = -1;
                }
                break;

            case State::no_scheme:
                // A base with an opaque path has no segments to resolve against, so it accepts
                // nothing but a fragment such as "#x". Even the empty input is refused.
                if (!base || (base->opaque_path && (eof || c != '#'))) return std::nullopt;
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.opaque_path = true;
                    url.query = base->query;
                    url.fragment = "";
                    special = is_special(url.scheme);
                    // There is no step back here: c is the "#" itself, and the fragment starts
                    // with the next character.
                    state = State::fragment;
                } else if (base->scheme != "file") {
                    state = State::relative;
                    --p;
                } else {
                    state = State::file;
                    --p;
                }
                break;

            case State::special_relative_or_authority:
                // Two slashes bring a new authority even though the scheme matches the base;
                // anything else is resolved against it.
                if (!eof && c == '/' && remaining_starts_with(up, "/")) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;

            case State::relative:
                url.scheme = base->scheme;
                special = is_special(url.scheme);
                // In special URLs a backslash counts as a slash, here and in the states below.
                if (!eof && (c == '/' || (special && c == '\\'))) {
                    state = State::relative_slash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    // For an empty input nothing below changes these copies, so the result is the
                    // base with its query but without its fragment.
                    segments = path_segments(base->path);
                    url.query = base->query;
                    if (!eof && c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (!eof && c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (!eof) {
                        // A new path drops the base's query and last segment: "c" against "/a/b?q"
                        // keeps "a" and then adds "c", giving "/a/c".
                        url.query.reset();
                        shorten_path();
                        state = State::path;
                        --p;
                    }
                }
                break;

            case State::relative_slash:
                if (special && !eof && (c == '/' || c == '\\')) {
                    state = State::special_authority_ignore_slashes;
                } else if (!eof && c == '/') {
                    state = State::authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;

            case State::special_authority_slashes:
                if (c == '/' && !eof && remaining_starts_with(up, "/")) {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::special_authority_ignore_slashes;
                    --p;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (eof || (c != '/' && c != '\\')) {
                    state = State::authority;
                    --p;
                }
                break;

            case State::path_or_authority:
                if (!eof && c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::authority:
                if (!eof && c == '@') {
                    // The last "@" ends the credentials, so an earlier one belongs to them. In
                    // "a@b@h" the second "@" finds "b" in the buffer, turns it into "%40b" and
                    // leaves the user name "a%40b".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // The first colon separates name and password and is dropped. Later ones
                        // are data: "u:p:q@" gives the password "p%3Aq". The flag is a member so
                        // that it lasts across several "@".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_into(password_token_seen ? url.password : url.username, b, USERINFO_SET);
                    }
                    buffer.clear();
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= std::ptrdiff_t(buffer.size()) + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::host:
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    // The brackets stay in the buffer, because parse_host recognises an IPv6
                    // address by them.
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;

            case State::port:
                if (!eof && is_digit(c)) {
                    buffer.push_back(c);
                } else if (eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + std::uint64_t(d - '0');
                            // Tested after each digit, so a long run of digits cannot overflow.
                            // Leading zeros do no harm: "0080" is 80.
                            if (port > 65535) return std::nullopt;
                        }
                        auto fallback = default_port(url.scheme);
                        if (fallback && *fallback == port) {
                            url.port.reset();
                        } else {
                            url.port = std::uint16_t(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::file:
                url.scheme = "file";
                special = true;
                url.host = "";
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::file_slash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    segments = path_segments(base->path);
                    url.query = base->query;
                    if (!eof && c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (!eof && c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (!eof) {
                        url.query.reset();
                        // A relative path normally replaces the base's last segment. One that
                        // starts with a drive letter is complete in itself, so the base's segments
                        // are all dropped.
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(up))) {
                            shorten_path();
                        } else {
                            segments.clear();
                        }
                        state = State::path;
                        --p;
                    }
                } else {
                    state = State::path;
                    --p;
                }
                break;

            case State::file_slash:
                if (!eof && (c == '/' || c == '\\')) {
                    state = State::file_host;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        auto base_segments = path_segments(base->path);
                        if (!starts_with_windows_drive_letter(std::string_view(input).substr(std::min(up, n))) &&
                            !base_segments.empty() && is_normalized_windows_drive_letter(base_segments[0]))
                            segments.push_back(base_segments[0]);
                    }
                    state = State::path;
                    --p;
                }
                break;

            case State::file_host:
                if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = State::path;  // the buffer becomes the first path segment
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host->clear();
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::path_start:
                if (special) {
                    state = State::path;
                    if (eof || (c != '/' && c != '\\')) --p;
                } else if (!eof && c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (!eof && c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (!eof) {
                    state = State::path;
                    if (c != '/') --p;
                }
                break;

            case State::path:
                if (eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = !eof && (c == '/' || (special && c == '\\'));
                    // A segment is complete. ".." removes the one before it and "." adds nothing,
                    // but at the end of the path both leave an empty segment, so that the result
                    // ends in a slash: "/a/b/.." becomes "/a/".
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        segments.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && segments.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (!eof && c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (!eof && c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    // Encoded while reading, so finished segments need no further work. "%" passes
                    // unchanged, which leaves "%2e" for the dot tests above.
                    percent_encode_into(buffer, c, PATH_SET);
                }
                break;

            case State::opaque_path:
                if (!eof && c == '?') {
                    url.query = "";
                    state = State::query;
                } else if (!eof && c == '#') {
                    url.fragment = "";
                    state = State::fragment;
                } else if (!eof && c == ' ') {
                    // Only the space directly before "?" or "#" is encoded: "a  ?q" keeps its
                    // first space and becomes "a %20?q". Spaces at the very end of the input are
                    // already gone by now.
                    if (remaining_starts_with(up, "?") || remaining_starts_with(up, "#")) {
                        url.path += "%20";
                    } else {
                        url.path.push_back(' ');
                    }
                } else if (!eof) {
                    percent_encode_into(url.path, c, C0_SET);
                }
                break;

            case State::query:
                // The query is collected raw and encoded in one go when it ends. Every transition
                // to this state sets url.query first, so it can be dereferenced here; the same
                // holds for url.fragment below.
                if (eof || c == '#') {
                    *url.query += percent_encode(buffer, special ? SPECIAL_QUERY_SET : QUERY_SET);
                    buffer.clear();
                    if (!eof) {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;

            case State::fragment:
                // Nothing ends a fragment but the end of the input, so further "#" and "?"
                // characters are kept as text.
                if (!eof) percent_encode_into(*url.fragment, c, FRAGMENT_SET);
                break;
        }
        // A state that stepped back at the end runs again on the end.
        if (p >= std::ptrdiff_t(n)) break;
    }

    // Each segment gets a leading slash, so one empty segment gives "/" and no segments give an
    // empty path. Opaque paths are already complete in url.path.
    if (!url.opaque_path) {
        url.path.clear();
        for (const auto& segment : segments) {
            url.path.push_back('/');
            url.path += segment;
        }
    }
    // url is a member, so a plain return would copy it. The parser cannot be run again afterwards.
    return std::move(url);
}

// Leading and trailing C0 controls and blanks go; tabs and line breaks go
// everywhere.
std::string preprocess(std::string_view input) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    // Comes after the removals, since taking out a tab can join bytes that stood apart. From here
    // on the parser works on valid UTF-8, where a broken sequence shows up as U+FFFD and is
    // encoded as "%EF%BF%BD".
    return utf8_lossy(out);
}

}  // namespace

// Without a base the input must carry its own scheme; "a/b" gives nullopt.
std::optional<Url> parse_url(std::string_view input) {
    Parser parser;
    parser.input = preprocess(input);
    return parser.run();
}

// The base is needed only during the call, since the result holds copies of what it takes over. An
// input with a different scheme ignores it.
std::optional<Url> parse_url(std::string_view input, const Url& base) {
    Parser parser;
    parser.input = preprocess(input);
    parser.base = &base;
    return parser.run();
}

// Joins the stored parts without any encoding, because the parser has already encoded them.
std::string Url::href() const {
    std::string out = scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        if (port) {
            out.push_back(':');
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.starts_with("//")) {
        // Without a host, a path starting with "//" would be read back as an authority. The added
        // "/." prevents that: the path "//x" under "foo" is written "foo:/.//x", and the parser
        // drops the dot segment again.
        out += "/.";
    }
    out += path;
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

}  // namespace orvela::core
