// A fresh folder per test under the build folder, removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvela::testing {

// Can be built only while a test runs, because current_test_info() is null outside one. The path
// joins suite, test and process id, so test processes running side by side do not share a folder.
class TestFolder {
public:
    TestFolder()
        : path_(std::filesystem::path(ORVELA_TEST_HOMES) /
                (std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                 std::to_string(::getpid()))) {
        // Clears what a killed run with the same process id may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        // The throwing overload could end the program here, since a destructor is noexcept by
        // default.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvela::testing
