#include "app/downloads.hpp"

#include <gtest/gtest.h>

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
    const std::vector<Case> cases = {
        {"plain", "raport.pdf", "raport.pdf"},
        {"folders with slashes", "a/b/raport.pdf", "raport.pdf"},
        {"folders with backslashes", "C:\\Users\\x\\raport.pdf", "raport.pdf"},
        {"mixed separators", "a\\b/c\\d.txt", "d.txt"},
        {"ends with a slash", "folder/", "plik"},
        {"forbidden characters vanish in order", "a<b>c?d:e*f|g\"h.txt", "abcdefgh.txt"},
        {"control characters vanish", "a\tb\nc\x7f" "d\u0085e\u009f.txt", "abcde.txt"},
        {"leading dots", ".profil", "profil"},
        {"dots and blanks: dots go only once", " . .. x", ".. x"},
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
        EXPECT_LE(numbered_download_name(split_download_name(name), MAX_DOWNLOAD_SUFFIX).size(), 255u);
    }
}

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
