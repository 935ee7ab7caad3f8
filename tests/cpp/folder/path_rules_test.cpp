/*
 * Checks the rules that need no folder tree: how relative paths are split and refused, how names,
 * times, entries and errors are turned into text, and how a path header is decoded. Most tests
 * feed a table of inputs to one function and compare exact strings, so the wording of messages and
 * the shape of the JSON are fixed here. Many inputs sit right at a limit, where counting bytes
 * differs from counting characters. The locale test is the exception: it builds files on disk and
 * changes process-wide settings, which it restores before judging the result.
 */
#include "folder/path_rules.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvela::folder {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Success becomes "ok" and the pieces are dropped, so one table can hold accepted and refused
// paths; the pieces themselves are compared in a test of their own.
std::string error_text(const FolderResult<std::vector<std::string_view>>& r) {
    return r ? std::string("ok") : render_folder_error(r.error());
}

TEST(RelativePath, AcceptsOrRefusesPathsAndNames) {
    // These stand on either side of the name limit of 255 bytes.
    const std::string name255 = repeat("a", 255), name256 = repeat("a", 256);
    // 1024 characters of two bytes each, cut into pieces of at most 127 characters.
    std::string wide;
    // Slashes fall at 100, 228 and so on up to 996, so the longest piece has 127 characters, or
    // 254 bytes, and passes as a name. The whole is 1024 characters but 2040 bytes, which shows
    // that the path limit counts characters.
    for (int i = 0; i < 1024; ++i) wide += (i % 128 == 100) ? "/" : "ż";
    struct Case {
        std::string rel;
        std::string expected;  // "ok" or the rendered error
    };
    // The expected text also shows which rule speaks first. 1024 letters pass the length limit and
    // fail as one name, while 1025 slashes are reported as too long before their empty names are
    // looked at. An empty path is accepted, but an empty piece, as in "a//b", is not.
    const Case cases[] = {
        {"", "ok"},
        {"a/b/c.md", "ok"},
        {"...", "ok"},
        {".hidden", "ok"},
        {"a\u00A0b", "ok"},            // no-break space is a character like any other
        {"zażółć 😀.md", "ok"},
        {name255, "ok"},
        {name256, "TypeError: niepoprawna nazwa „" + name256 + "”"},
        {"/a", "TypeError: niepoprawna nazwa „”"},
        {"a/", "TypeError: niepoprawna nazwa „”"},
        {"a//b", "TypeError: niepoprawna nazwa „”"},
        {".", "TypeError: niepoprawna nazwa „.”"},
        {"a/../b", "TypeError: niepoprawna nazwa „..”"},
        {"a\\b", "TypeError: niepoprawna nazwa „a\\b”"},
        {"tab\there", "TypeError: niepoprawna nazwa „tab\there”"},
        {"del\x7F", "TypeError: niepoprawna nazwa „del\x7F”"},
        {"nel\u0085", "TypeError: niepoprawna nazwa „nel\u0085”"},
        {"c1\u009F", "TypeError: niepoprawna nazwa „c1\u009F”"},
        {"ok/\x01", "TypeError: niepoprawna nazwa „\x01”"},
        {repeat("a", 1024), "TypeError: niepoprawna nazwa „" + repeat("a", 1024) + "”"},
        {repeat("a/", 512).substr(0, 1023) + "b", "ok"},          // 1024 characters
        {repeat("a/", 512) + "b", "TypeError: za długa ścieżka"},  // 1025, length first
        {repeat("/", 1025), "TypeError: za długa ścieżka"},        // before the empty names
        {wide, "ok"},
    };
    // The label is cut to 40 bytes so that a failure on a long path stays readable.
    for (const auto& c : cases) EXPECT_EQ(error_text(split_relative_path(c.rel)), c.expected) << c.rel.substr(0, 40);
}

TEST(RelativePath, NamesArePiecesJudgedByBytes) {
    // 128 two-byte characters are 256 bytes: refused, though only 128 characters.
    EXPECT_FALSE(check_entry_name(repeat("ż", 128)));
    // 127 characters of two bytes and one of a single byte make exactly 255 bytes.
    EXPECT_TRUE(check_entry_name(repeat("ż", 127) + "a"));
    auto pieces = split_relative_path("x/y z/ą");
    ASSERT_TRUE(pieces);
    EXPECT_EQ(*pieces, (std::vector<std::string_view>{"x", "y z", "ą"}));
}

TEST(MtimeMillis, TruncatesAndClampsTimes) {
    struct Case {
        std::int64_t s, ns;
        double expected;
    };
    // Seconds and nanoseconds become whole milliseconds. -5 s with 999,999,999 ns is still before
    // the epoch and gives 0; 1,500,000 ns is 1.5 ms and gives 1. A fraction of a full second or
    // more is dropped, not carried, so 10 s with 1,000,000,000 ns stays 10000 and does not become
    // 11000.
    const Case cases[] = {
        {0, 0, 0},
        {-1, 0, 0},                        // before the epoch
        {-5, 999'999'999, 0},
        {0, -1, 0},                        // a negative fraction of the epoch second
        {1, 999'900'000, 1999},            // never rounded up
        {1734690000, 123'999'999, 1734690000123.0},
        {0, 1'500'000, 1},
        {10, 1'000'000'000, 10000},        // a fraction out of range counts as 0
        {10, -2'000'000'000, 10000},
        {4102444800, 5'000'000, 4102444800005.0},
    };
    // Exact comparison of doubles works here because whole numbers of this size are represented
    // without rounding.
    for (const auto& c : cases) EXPECT_EQ(mtime_millis(c.s, c.ns), c.expected) << c.s << " " << c.ns;
}

TEST(FolderEntryJson, WritesTheFixedShape) {
    // A whole mtime is still written with ".0", while size is written as an integer.
    EXPECT_EQ(folder_entry_json({"a.md", FolderEntry::Kind::file, 12, 1734690000123.0}),
              R"({"name":"a.md","kind":"file","size":12,"mtime":1734690000123.0})");
    EXPECT_EQ(folder_entry_json({"ż \"q\" \\ \x01\t\x7F", FolderEntry::Kind::directory, 0, 0}),
              "{\"name\":\"ż \\\"q\\\" \\\\ \\u0001\\t\x7F\",\"kind\":\"directory\",\"size\":0,\"mtime\":0.0}");
    // The extremes: the largest 64-bit size keeps all its digits, and a large time is written out
    // in full, without an exponent.
    EXPECT_EQ(folder_entry_json({"x", FolderEntry::Kind::file, 18446744073709551615ull, 1e21}),
              R"({"name":"x","kind":"file","size":18446744073709551615,"mtime":1000000000000000000000.0})");
}

// The application's toolkit takes the user's locale at start-up, and many
// locales write a decimal comma; the answer must stay JSON. A locale of that
// kind is built for the test, as the machine may have none installed.
TEST(FolderEntryJson, KeepsTheDecimalPointUnderACommaLocale) {
    const std::string dir = std::string(ORVELA_TEST_HOMES) + "/folder-tests/locale";
    const std::string source = dir + "/comma.def";
    std::filesystem::create_directories(dir);
    // The stream is closed at the end of the statement, so the definition is on disk before
    // localedef reads it.
    std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
    // The output and exit status are ignored; whether setlocale accepts the locale further down
    // decides if the build worked.
    const std::string build = "localedef -c -i " + source + " -f UTF-8 " + dir + "/xx_XX.UTF-8 >/dev/null 2>&1";
    (void)std::system(build.c_str());
    const char* old_path = std::getenv("LOCPATH");
    // Copied because setenv may invalidate the pointer that getenv returned; old_path then serves
    // only to tell whether the variable was set.
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // A null argument asks for the current locale without changing it. The answer is copied, since
    // the next setlocale call may overwrite it.
    const std::string saved_locale = std::setlocale(LC_NUMERIC, nullptr);
    const bool comma = std::setlocale(LC_NUMERIC, "xx_XX.UTF-8") != nullptr;
    // Only this call runs under the comma locale. The locale and LOCPATH are restored before the
    // skip or the check, so later tests do not inherit them.
    const std::string json = folder_entry_json({"a.md", FolderEntry::Kind::file, 1, 1734690000123.0});
    std::setlocale(LC_NUMERIC, saved_locale.c_str());
    old_path ? ::setenv("LOCPATH", saved_path.c_str(), 1) : ::unsetenv("LOCPATH");
    if (!comma) GTEST_SKIP() << "no locale with a decimal comma could be built (localedef, locales)";
    EXPECT_EQ(json, R"({"name":"a.md","kind":"file","size":1,"mtime":1734690000123.0})");
}

TEST(FolderErrors, RenderKindColonMessage) {
    // The message holds a colon of its own, which has to pass through unchanged.
    EXPECT_EQ(render_folder_error({FolderErrorKind::InvalidModificationError, "a: b"}),
              "InvalidModificationError: a: b");
    EXPECT_EQ(render_folder_error(map_io_error(ENOENT, "x/y")), "NotFoundError: nie ma: x/y");
    EXPECT_EQ(render_folder_error(map_io_error(EPERM, "x")), "NotAllowedError: system nie pozwala na dostęp: x");
    // Unlike the two codes above, this one has no message of its own here: it falls under
    // NotReadableError with the path, the system's text and the number.
    EXPECT_EQ(render_folder_error(map_io_error(ENOTDIR, "f/g")),
              "NotReadableError: f/g: Not a directory (os error 20)");
    EXPECT_EQ(render_folder_error(leads_through_link("a/l")),
              "NotAllowedError: „a/l” prowadzi przez dowiązanie poza folder");
}

TEST(DisplayNames, TakeTheLastComponent) {
    EXPECT_EQ(root_display_name("/home/anna/AI"), "AI");
    EXPECT_EQ(root_display_name("/home/anna/AI/"), "AI");
    // The root has no last component, so the path itself is the name.
    EXPECT_EQ(root_display_name("/"), "/");
    EXPECT_EQ(root_display_name("/x/bad\xFF"), "bad\uFFFD");
    // An empty relative path means the root folder, which takes its name from the root path.
    EXPECT_EQ(entry_display_name("/r/Root", ""), "Root");
    EXPECT_EQ(entry_display_name("/r/Root", "a/b.md"), "b.md");
    EXPECT_EQ(entry_display_name("/r/Root", "c"), "c");
}

TEST(Utf8, LossyReplacesEachBadSubpart) {
    // A lead byte whose continuation is missing at the end of the text still gives one mark.
    EXPECT_EQ(utf8_lossy("a\xC3"), "a\uFFFD");
    EXPECT_EQ(utf8_lossy("\xE2\x82z"), "\uFFFDz");            // a cut three-byte sequence: one mark
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate: no prefix is valid
    // These two bytes are an overlong form of "/" (0x2F). 0xC0 cannot start a character and 0xAF
    // cannot stand alone, so each gets its own mark.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");       // overlong
    EXPECT_TRUE(is_valid_utf8("zażółć 😀"));
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));         // above U+10FFFF
}

TEST(TempFileName, CutsTheNameToFitOneComponent) {
    // With 32 characters of id, the fixed parts around the name take 1 + 8 + 32 + 4 = 45 bytes.
    const std::string id(32, 'f');
    EXPECT_EQ(temp_file_name("a.md", id), ".a.md.orvela-" + id + ".tmp");
    // 80 characters at most.
    const std::string long_ascii = repeat("x", 100);
    EXPECT_EQ(temp_file_name(long_ascii, id), "." + repeat("x", 80) + ".orvela-" + id + ".tmp");
    // 80 four-byte characters would make 365 bytes: cut at a character boundary to fit 255.
    const std::string emoji = repeat("😀", 63);  // 252 bytes, a valid name
    const std::string temp = temp_file_name(emoji, id);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(is_valid_utf8(temp));
    // 255 - 45 leaves 210 bytes. 52 characters of four bytes take 208 and a 53rd would need 212,
    // so the whole name comes to 253 bytes.
    EXPECT_EQ(temp, "." + repeat("😀", 52) + ".orvela-" + id + ".tmp");
    EXPECT_TRUE(check_entry_name(temp));
}

TEST(PathHeader, DecodesPercentEscapesOnly) {
    struct Case {
        std::string value;
        // An empty optional stands for a refusal.
        std::optional<std::string> decoded;
    };
    // Both cases of hex digits are accepted, and "+" stays a plus instead of becoming a space.
    // "%%41" is refused because "%4" is not a pair of hex digits. "%FF" and "%C5" are well-formed
    // escapes, but the bytes they give are not valid UTF-8.
    const Case cases[] = {
        {"", ""},
        {"sub%2Fplik.md", "sub/plik.md"},
        {"%C5%BC.md", "ż.md"},
        {"%c5%bc.md", "ż.md"},
        {"a+b.md", "a+b.md"},
        {"a%20b%23%25", "a b#%"},
        {"%4", std::nullopt},
        {"a%", std::nullopt},
        {"%G1", std::nullopt},
        {"%%41", std::nullopt},
        {"%FF", std::nullopt},
        {"%C5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode_path_header(c.value);
        if (c.decoded) {
            EXPECT_EQ(r, *c.decoded) << c.value;
        } else {
            // All refusals share one text, whether the escape or the decoded bytes are at fault.
            EXPECT_EQ(r, std::unexpected(std::string("TypeError: zła ścieżka"))) << c.value;
        }
    }
}

TEST(PathHeader, PlainValuesAreTabAndVisibleAscii) {
    EXPECT_TRUE(is_plain_header_value(""));
    // "~" is the last visible ASCII character, one below the refused 0x7F.
    EXPECT_TRUE(is_plain_header_value("a b\t~"));
    // Letters outside ASCII have to come as percent escapes, as "%C5%BC" does in the test above.
    EXPECT_FALSE(is_plain_header_value("ż"));
    EXPECT_FALSE(is_plain_header_value("a\x7F"));
    EXPECT_FALSE(is_plain_header_value("a\r\n"));
}

}  // namespace
}  // namespace orvela::folder
