// A fresh folder tree per test, under the build folder (never /tmp: the folder
// picker refuses it), removed afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvela::folder::testing {

namespace fs = std::filesystem;

// Tests built on this get base, which holds root, the folder handed to the operations, and its
// sibling outside, where links point to check that work stays within root.
class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path parent = fs::path(ORVELA_TEST_HOMES) / "folder-tests";
        fs::create_directories(parent);
        std::string pattern = (parent / "t-XXXXXX").string();
        // mkdtemp fills in the X's within pattern itself, so base can be set only after it; a
        // failed ASSERT_NE leaves SetUp at once.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        root = base / "root";
        outside = base / "outside";
        fs::create_directory(root);
        fs::create_directory(outside);
    }
    void TearDown() override {
        // The owner needs full access to base to delete what is in it, and the overloads taking ec
        // report a failure without throwing out of TearDown.
        std::error_code ec;
        fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base, ec);
    }

    [[nodiscard]] std::string root_text() const { return root.string(); }

    // A missing parent folder makes the open fail silently, so folder() has to come first for
    // nested names.
    void put(const fs::path& rel, std::string_view content) const {
        std::ofstream out(root / rel, std::ios::binary);
        out << content;
    }
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    [[nodiscard]] std::string content(const fs::path& rel) const { return slurp(root / rel); }
    void folder(const fs::path& rel) const { fs::create_directories(root / rel); }
    // The target is stored as given, so a relative one counts from the link's own folder:
    // link("ld", "d") leads to root/d.
    void link(const fs::path& rel, const fs::path& target) const { fs::create_symlink(target, root / rel); }
    void fifo(const fs::path& rel) const { ASSERT_EQ(::mkfifo((root / rel).c_str(), 0644), 0); }

    // Names left in a folder that look like temporary files of a write.
    static int temp_files_in(const fs::path& dir) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".orvela-") != std::string::npos) ++n;
        return n;
    }

    fs::path base, root, outside;
};

}  // namespace orvela::folder::testing
