// The one SQLite connection of the application.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

struct sqlite3;

namespace orvela::core {

// An SQLite failure: the extended result code and SQLite's message.
struct DbError {
    int code = 0;
    std::string message;
};

// Owns one open connection; closes it when destroyed.
class Database {
public:
    Database() = default;
    explicit Database(sqlite3* handle) : handle_(handle) {}
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    [[nodiscard]] sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// Opens (creating when missing) and migrates orvela.db in the data folder.
std::expected<Database, DbError> open_database(const std::filesystem::path& data_folder);

}  // namespace orvela::core
