#include "app/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/codecs.hpp"
#include "core/system_error.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace orvela::app {
namespace {

// One character of UTF-8 text: its code point and its length in bytes. A byte
// that does not start a valid sequence counts as one character of its own (code
// point nullopt) and is kept as it is.
struct Utf8Char {
    std::optional<char32_t> code_point;
    std::size_t length = 1;
};

Utf8Char next_char(std::string_view text, std::size_t at) {
    std::size_t end = at;
    auto cp = core::next_utf8_scalar(text, end);
    if (!cp) return {std::nullopt, 1};
    return {*cp, end - at};
}

bool is_removed(const Utf8Char& c) {
    if (!c.code_point) return false;
    const char32_t cp = *c.code_point;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    return std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
}

// Unicode's White_Space property.
bool is_white_space(const Utf8Char& c) {
    if (!c.code_point) return false;
    const char32_t cp = *c.code_point;
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto c = next_char(text, 0);
        if (!is_white_space(c)) break;
        text.remove_prefix(c.length);
    }
    // From the end, one character at a time: a character starts at most three
    // continuation bytes before the end; anything else ends in a byte of its own.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto c = next_char(text, start);
        if (start + c.length != text.size()) {
            start = text.size() - 1;
            c = next_char(text, start);
        }
        if (!is_white_space(c)) break;
        text = text.substr(0, start);
    }
    return text;
}

// The longest prefix of at most max_chars characters and max_bytes bytes.
std::string_view first_chars(std::string_view text, std::size_t max_chars, std::size_t max_bytes) {
    std::size_t bytes = 0;
    for (std::size_t chars = 0; chars < max_chars && bytes < text.size(); ++chars) {
        auto c = next_char(text, bytes);
        if (bytes + c.length > max_bytes) break;
        bytes += c.length;
    }
    return text.substr(0, bytes);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and reports the close's error.
    int close() {
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Creates `name` inside the folder; fails with EEXIST when anything at all (a
// file, a folder, a link, even a dangling one) already has that name.
int create_exclusive(int dir, const std::string& name) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// Writes the bytes into a file created by this call; removes it when the write
// fails, so no shortened file is left under the name.
int write_created_file(int dir, const std::string& name, int fd, std::span<const std::uint8_t> bytes) {
    Fd file(fd);
    int err = write_all(file.get(), bytes);
    int close_err = file.close();
    if (!err) err = close_err;
    if (err) ::unlinkat(dir, name.c_str(), 0);
    return err;
}

}  // namespace

void sanitize_file_name(std::string& output, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = next_char(text, i);
        if (!is_removed(c)) output.append(text.substr(i, c.length));
        i += c.length;
    }
}

std::string clean_download_name(std::string_view name) {
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string cleaned;
    sanitize_file_name(cleaned, name);
    // The steps repeat until nothing changes: removing dots can uncover blanks
    // and blanks can hide more dots (". .bashrc"), and cutting the length can
    // leave a blank at the end. Every step only shortens the name.
    std::string_view text = cleaned;
    for (;;) {
        const std::size_t before = text.size();
        text = trim_white_space(text);
        while (!text.empty() && text.front() == '.') text.remove_prefix(1);
        text = first_chars(text, MAX_DOWNLOAD_NAME_CHARS, MAX_DOWNLOAD_NAME_BYTES);
        if (text.size() == before) break;
    }
    if (text.empty()) return std::string(DEFAULT_DOWNLOAD_NAME);
    return std::string(text);
}

StemAndExtension split_download_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_download_name(const StemAndExtension& parts, int n) {
    return parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
}

std::expected<std::string, std::string> save_download(platform::Engine& engine, std::string_view name,
                                                      std::string b64, std::size_t max_bytes) {
    auto bytes = core::base64_decode_strict(b64);
    std::string().swap(b64);  // the text is not needed any more
    if (!bytes) return std::unexpected(std::string("zła treść pliku"));
    if (bytes->size() > max_bytes) return std::unexpected(std::string("plik jest za duży"));

    auto folder = engine.download_dir();
    if (!folder) return std::unexpected(folder.error());

    int dir_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(core::system_error_text(errno));
    Fd dir(dir_fd);

    const std::string wanted = clean_download_name(name);
    std::string target = wanted;
    int fd = create_exclusive(dir.get(), target);
    if (fd < 0 && errno == EEXIST) {
        const auto parts = split_download_name(wanted);
        for (int n = 1; n <= MAX_DOWNLOAD_SUFFIX; ++n) {
            target = numbered_download_name(parts, n);
            fd = create_exclusive(dir.get(), target);
            if (fd >= 0 || errno != EEXIST) break;
        }
        if (fd < 0 && errno == EEXIST)
            return std::unexpected("brak wolnej nazwy dla pliku " + wanted + " w folderze Pobrane");
    }
    if (fd < 0) return std::unexpected(core::system_error_text(errno));
    if (int err = write_created_file(dir.get(), target, fd, *bytes)) return std::unexpected(core::system_error_text(err));
    return target;
}

std::expected<void, std::string> open_external(platform::Engine& engine, std::string_view url) {
    auto parsed = core::parse_url(url);
    if (!parsed) return std::unexpected(std::string("zły adres"));
    if (std::find(EXTERNAL_SCHEMES.begin(), EXTERNAL_SCHEMES.end(), parsed->scheme) == EXTERNAL_SCHEMES.end())
        return std::unexpected(std::string("niedozwolony adres"));
    return engine.open_url(parsed->href());
}

}  // namespace orvela::app
