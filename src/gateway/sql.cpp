/*
 * Runs one SQL statement on the connection that the database object holds: prepare, bind, step to
 * the end, finalize. A failure at any stage ends the run and comes back as a DbError with SQLite's
 * code and message. Rows are stepped over and not returned, so this suits statements run for their
 * effect.
 */
#include "gateway/sql.hpp"

#include <sqlite3.h>

#include <memory>

namespace orvela::gateway {
namespace {

// Reads the connection's latest error, so call it before any other SQLite call on the same handle.
// The returns below build the error while the statement is still alive; it is finalized
// afterwards.
core::DbError error_of(sqlite3* db) {
    return core::DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

std::expected<void, core::DbError> run_statement(core::Database& db, std::string_view sql,
                                                 std::span<const SqlParam> params) {
    sqlite3* handle = db.handle();
    if (!handle) return std::unexpected(core::DbError{SQLITE_MISUSE, "no database connection"});
    sqlite3_stmt* raw = nullptr;
    // The length is passed because a string_view need not end in a NUL.
    if (sqlite3_prepare_v2(handle, sql.data(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
        return std::unexpected(error_of(handle));
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to ?1. A surplus value fails its
        // bind, while a parameter left without a value reads as NULL.
        const int index = int(i) + 1;
        int rc = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullopt_t>) {
                    return sqlite3_bind_null(raw, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(raw, index, value);
                } else if constexpr (std::is_same_v<T, std::string_view>) {
                    return sqlite3_bind_text64(raw, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8);
                } else {
                    // An empty blob is bound as a zero-length blob, never as NULL.
                    return value.bytes.empty()
                               ? sqlite3_bind_zeroblob(raw, index, 0)
                               : sqlite3_bind_blob64(raw, index, value.bytes.data(), value.bytes.size(),
                                                     SQLITE_TRANSIENT);
                }
            },
            params[i]);
        if (rc != SQLITE_OK) return std::unexpected(error_of(handle));
    }
    for (;;) {
        int rc = sqlite3_step(raw);
        // Reached also when no row matched: an UPDATE that changes nothing is a success.
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(error_of(handle));
    }
}

}  // namespace orvela::gateway
