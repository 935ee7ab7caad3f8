#include "core/database.hpp"

#include <sqlite3.h>

#include <utility>

namespace orvela::core {

Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (handle_) sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Database::~Database() {
    if (handle_) sqlite3_close_v2(handle_);
}

std::expected<Database, DbError> open_database(const std::filesystem::path&) {
    return std::unexpected(DbError{SQLITE_ERROR, "not yet"});  // placeholder
}

}  // namespace orvela::core
