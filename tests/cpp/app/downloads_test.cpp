/*
 * Checks how a file sent by a page gets its name and lands on disk. A name goes through
 * clean_download_name first; split_download_name and numbered_download_name then work a number
 * such as " (1)" into it when it is taken. The tests of these name rules touch no files. The later
 * tests run save_download on base64 text inside a temporary HOME, which the fixture builds anew
 * for each test, and look at both the answer and the folder, since a refused or failed save must
 * leave nothing behind.
 */
#include "app/downloads.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orvela::app {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(CleanDownloadName, Table) {
    struct Case {
        std::string label, name, expected;
    };
    // Two limits apply, 150 characters and 248 bytes, and the one met first decides. One-byte
    // letters stop at 150, "ż" at 248 / 2 = 124, four-byte characters at 248 / 4 = 62, and "€" at
    // 82, since 83 * 3 = 249. The cut takes no account of an extension, so 200 letters and ".pdf"
    // come back without it. Trimming has to follow the cut too: 149 letters and " b" are 151
    // characters, and the cut leaves the blank at the end.
    const std::vector<Case> cases = {
        {"plain", "raport.pdf", "raport.pdf"},
        {"folders with slashes", "a/b/raport.pdf", "raport.pdf"},
        {"folders with backslashes", "C:\\Users\\x\\raport.pdf", "raport.pdf"},
        {"mixed separators", "a\\b/c\\d.txt", "d.txt"},
        {"ends with a slash", "folder/", "plik"},
        {"forbidden characters vanish in order", "a<b>c?d:e*f|g\"h.txt", "abcdefgh.txt"},
        {"control characters vanish", "a\tb\nc\x7f" "d\u0085e\u009f.txt", "abcde.txt"},
        {"leading dots", ".profil", "profil"},
        // A name never starts with a dot, however dots and blanks are mixed.
        {"dots and blanks mixed", " . .. x", "x"},
        {"a hidden name behind a dot and a blank", ". .bashrc", "bashrc"},
        {"dots behind a no-break space", ".\u00a0.\u3000..profile", "profile"},
        {"a blank left at the end by the length cut", repeat("a", 149) + " b", repeat("a", 149)},
        {"blanks then dots then blanks", "  ..  nazwa.txt  ", "nazwa.txt"},
        {"only dots", "...", "plik"},
        {"only white space", " \u00a0\u3000 ", "plik"},
        {"empty", "", "plik"},
        {"white space inside kept", "moj plik.txt", "moj plik.txt"},
        {"no-break space at the ends trimmed", "\u00a0a.txt\u2003", "a.txt"},
        {"Polish letters kept", "zażółć gęślą jaźń.txt", "zażółć gęślą jaźń.txt"},
        {"200 letters and an extension", repeat("a", 200) + ".pdf", repeat("a", 150)},
        {"150 two-byte letters fit in 300 bytes? no: cut to 248 bytes", repeat("ż", 150), repeat("ż", 124)},
        {"four-byte characters cut on a boundary", repeat("\U0001F600", 100), repeat("\U0001F600", 62)},
        {"three-byte characters cut on a boundary", repeat("€", 100), repeat("€", 82)},
        // Trimming must stay linear: a page may send a name of any length.
        {"long runs of white space at both ends", repeat("\u3000", 50000) + "a.txt" + repeat(" \u2003", 50000),
         "a.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(clean_download_name(c.name), c.expected);
    }
}

TEST(CleanDownloadName, NumberedNamesStillFitInAName) {
    for (std::string_view unit : {"a", "ż", "€", "\U0001F600"}) {
        SCOPED_TRACE(unit);
        std::string name = clean_download_name(repeat(unit, 400) + ".txt");
        // 255 bytes is the usual limit for one file name on Linux. A name of 248 bytes just
        // reaches it with " (9999)", which takes 7.
        EXPECT_LE(numbered_download_name(split_download_name(name), MAX_DOWNLOAD_SUFFIX).size(), 255u);
    }
}

TEST(CleanDownloadName, RandomNamesKeepTheRules) {
    // Pieces that the rules treat specially, mixed at random.
    const std::vector<std::string> pieces = {"a", "Ż", "€", "\U0001F600", ".", " ", "\u00a0", "\u3000", "/", "\\",
                                             ":", "*", "?", "\"", "<", ">", "|", "\t", "\n", "\x7f", "\u0085",
                                             "\xff", "\xc3", "x.txt", "..", "(1)"};
    // The seed is fixed and the C++ standard lays down the sequence of mt19937, so a failing round
    // comes back on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string name;
        const std::size_t length = rng() % 300;
        for (std::size_t i = 0; i < length; ++i) name += pieces[rng() % pieces.size()];
        SCOPED_TRACE(name);
        const std::string cleaned = clean_download_name(name);
        ASSERT_FALSE(cleaned.empty());
        EXPECT_LE(cleaned.size(), MAX_DOWNLOAD_NAME_BYTES);
        // A search by single bytes gives no false hit here: these are all ASCII, and every byte of
        // a longer UTF-8 character is 0x80 or above.
        EXPECT_EQ(cleaned.find_first_of("/\\:*?\"<>|\t\n\x7f"), std::string::npos);
        // U+0085 is the two bytes C2 85 and is looked for as a whole, because C2 alone also begins
        // U+00A0.
        EXPECT_EQ(cleaned.find("\u0085"), std::string::npos);
        EXPECT_LE(numbered_download_name(split_download_name(cleaned), MAX_DOWNLOAD_SUFFIX).size(), 255u);
    }
}

// The number goes in front of the last dot. A dot at the very start is no place to split, and a
// dot at the very end still is, with nothing after it, so it stays behind the number.
TEST(NumberedDownloadName, SplitsAtTheLastDotUnlessItIsFirst) {
    struct Case {
        std::string name, numbered;
    };
    const std::vector<Case> cases = {
        {"raport.pdf", "raport (1).pdf"},
        {"a.tar.gz", "a.tar (1).gz"},
        {"README", "README (1)"},
        {".bashrc", ".bashrc (1)"},  // only possible for names given directly
        {"koniec.", "koniec (1)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numbered_download_name(split_download_name(c.name), 1), c.numbered);
    }
    EXPECT_EQ(numbered_download_name(split_download_name("x.txt"), 9999), "x (9999).txt");
}

}  // namespace
}  // namespace orvela::app

// ---------------------------------------------------------------------------
// Saving into a Downloads folder of a temporary HOME.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_folder.hpp"
#include "core/codecs.hpp"
#include "platform/fake/fake_engine.hpp"

namespace orvela::app {
namespace {

namespace fs = std::filesystem;

// Each test gets a new object of this class and so an empty Downloads folder. The leading :: is
// needed: inside orvela, a plain testing means orvela::testing, where TestFolder lives.
class SaveDownload : public ::testing::Test {
protected:
    // Runs once the members are built, so home_ is ready. Both variables are set for the whole
    // process; XDG_CONFIG_HOME is removed so that a value inherited from the session plays no
    // part.
    void SetUp() override {
        fs::create_directories(home_ / "Downloads");
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    fs::path downloads() const { return home_ / "Downloads"; }
    // A file that cannot be opened gives an empty string, so a missing file has to be checked
    // through the file system instead.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::expected<std::string, std::string> save(std::string_view name, std::string_view content) {
        return save_download(engine_, name, core::base64_encode(content));
    }

    // Has to stay above home_, which refers to the path inside it: members are built in the order
    // of their declaration and destroyed in reverse.
    testing::TestFolder folder_;
    const fs::path& home_ = folder_.path();
    platform::fake::FakeEngine engine_{{}, 1};
};

TEST_F(SaveDownload, NumbersTakenNamesAndAnswersTheNameOnly) {
    EXPECT_EQ(save("a/b/a.tar.gz", "one"), "a.tar.gz");
    EXPECT_EQ(save("a.tar.gz", "two"), "a.tar (1).gz");
    EXPECT_EQ(save("a.tar.gz", "three"), "a.tar (2).gz");
    fs::create_directory(downloads() / "README");  // a folder counts as taken
    EXPECT_EQ(save("README", "four"), "README (1)");
    EXPECT_EQ(read(downloads() / "a.tar.gz"), "one");
    EXPECT_EQ(read(downloads() / "a.tar (1).gz"), "two");
    EXPECT_EQ(read(downloads() / "a.tar (2).gz"), "three");
    EXPECT_EQ(read(downloads() / "README (1)"), "four");
}

TEST_F(SaveDownload, NeverFollowsOrReplacesALink) {
    const fs::path outside = home_ / "outside.txt";
    // fs::exists follows links and would call this name free, while a plain open for writing would
    // create outside.txt through the link. The name has to count as taken all the same.
    fs::create_symlink(outside, downloads() / "raport.txt");  // dangling
    fs::create_symlink(home_ / "kept.txt", downloads() / "raport (1).txt");
    { std::ofstream(home_ / "kept.txt") << "kept"; }
    EXPECT_EQ(save("raport.txt", "new"), "raport (2).txt");
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(read(home_ / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_symlink(downloads() / "raport.txt"));
    EXPECT_EQ(read(downloads() / "raport (2).txt"), "new");
}

TEST_F(SaveDownload, RefusesBeforeTouchingTheDisk) {
    struct Case {
        std::string b64, error;
    };
    // Only strict base64 is accepted. "YWJjZA==" would be "abcd"; in "YWJjZB==" the B sets one of
    // the four bits left over after the last byte, so two texts would stand for the same bytes.
    const std::vector<Case> cases = {
        {"YWJj ", "zła treść pliku"},   // a blank
        {"YWJ\njZA==", "zła treść pliku"},
        {"YWJjZA", "zła treść pliku"},  // padding left off
        {"YWJjZB==", "zła treść pliku"},  // unused bits set
        {"YW-j", "zła treść pliku"},  // URL-safe letter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b64);
        auto got = save_download(engine_, "x.bin", c.b64);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
    // Has to come before the next save, which puts a file into the folder.
    EXPECT_TRUE(fs::is_empty(downloads()));
    EXPECT_EQ(save_download(engine_, "empty.bin", ""), "empty.bin");
    EXPECT_EQ(fs::file_size(downloads() / "empty.bin"), 0u);
}

TEST_F(SaveDownload, SizeLimitIsInclusive) {
    static_assert(MAX_CORE_FILE_BYTES == 104857600);
    // The boundary on a small limit (the full 100 MiB takes long under the
    // sanitizers); the real limit is the default of the same code path.
    constexpr std::size_t limit = 3000;
    const std::string content(limit, 'z');
    // The limit counts decoded bytes: 3000 of them are 4000 base64 characters and still pass,
    // while 3001 are refused.
    EXPECT_EQ(save_download(engine_, "duzy.bin", core::base64_encode(content), limit), "duzy.bin");
    EXPECT_EQ(fs::file_size(downloads() / "duzy.bin"), limit);
    EXPECT_EQ(save_download(engine_, "za-duzy.bin", core::base64_encode(content + "z"), limit),
              std::unexpected(std::string("plik jest za duży")));
    EXPECT_FALSE(fs::exists(downloads() / "za-duzy.bin"));
}

TEST_F(SaveDownload, MissingDownloadsFolderIsNotCreated) {
    fs::remove(downloads());
    EXPECT_EQ(save("a.txt", "x"), std::unexpected(std::string("No such file or directory")));
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(SaveDownload, AFailedWriteLeavesNoFileBehind) {
    // The file-size limit makes the write fail part-way, as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit sends SIGXFSZ, which ends a process by default. With the signal
    // ignored, the write fails with EFBIG instead.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard one is kept, so that an ordinary process may raise
    // the soft limit again.
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // At most 4096 of the 100000 bytes fit. The limit holds for the whole process, so it is put
    // back before the signal gets its old handler and before the checks, whose report may itself
    // go to a file.
    auto got = save("wielki.bin", std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(got, std::unexpected(std::string("File too large")));
    EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(SaveDownload, AllNumbersTakenOverwritesNothing) {
    { std::ofstream(downloads() / "x.txt") << "original"; }
    // Each unnamed stream creates an empty file and closes it at once, so the plain name and every
    // number up to the maximum are in use.
    for (int n = 1; n <= MAX_DOWNLOAD_SUFFIX; ++n) std::ofstream(downloads() / ("x (" + std::to_string(n) + ").txt"));
    auto got = save("x.txt", "new");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(read(downloads() / "x.txt"), "original");
    EXPECT_EQ(fs::file_size(downloads() / "x (9999).txt"), 0u);
}

}  // namespace
}  // namespace orvela::app
