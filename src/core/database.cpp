/*
 * Opens the SQLite file orvela.db, brings its schema to version 2 and wraps connections and
 * prepared statements so that their owners release them. open_database is the main path: open, set
 * the timeout and journal mode, read user_version, run the missing steps, store the application
 * version. Database owns the connection; Statement owns its prepared statement and only borrows
 * the connection, to read error details. Errors are fetched right after the failing call, because
 * a later call on the same connection can replace them.
 */
#include "core/database.hpp"

#include <sqlite3.h>

#include <utility>

#include "deployment.hpp"

namespace orvela::core {
namespace {

// READWRITE | CREATE | URI | NOMUTEX | EXRESCODE: the connection is guarded by the
// database lock of AppState, not by SQLite's own mutex.
constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                           SQLITE_OPEN_EXRESCODE;
static_assert(OPEN_FLAGS == 0x2008046);

// How long SQLite keeps retrying on a locked file before a call fails with SQLITE_BUSY.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The schema texts are stored verbatim in the file's schema records, so their
// exact bytes (blanks and line feeds included) are part of the file format.
constexpr std::string_view STEP_1 =
    "BEGIN;\n"
    "                 CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS session (\n"
    "                   id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "                   email TEXT, expires_at INTEGER, last_login INTEGER, updated_at INTEGER NOT NULL);\n"
    "                 CREATE TABLE IF NOT EXISTS connection_log (\n"
    "                   id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, state TEXT NOT NULL, detail TEXT "
    "NOT NULL DEFAULT '');\n"
    "                 CREATE TABLE IF NOT EXISTS cache (\n"
    "                   url TEXT PRIMARY KEY, status INTEGER NOT NULL, content_type TEXT, body BLOB NOT NULL, "
    "fetched_at INTEGER NOT NULL);\n"
    "                 CREATE INDEX IF NOT EXISTS cache_fetched ON cache(fetched_at);\n"
    "                 PRAGMA user_version = 1;\n"
    "                 COMMIT;";
// Stops the build when an edit changes the length of the text above.
static_assert(STEP_1.size() == 845);

// As in step 1, user_version is set inside the transaction, so the tables and the number that
// vouches for them are committed together or not at all.
constexpr std::string_view STEP_2 =
    "BEGIN;\n"
    "                 CREATE TABLE IF NOT EXISTS folder_roots (\n"
    "                   id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL, added_at INTEGER NOT "
    "NULL);\n"
    "                 PRAGMA user_version = 2;\n"
    "                 COMMIT;";
static_assert(STEP_2.size() == 247);

// key is the primary key of settings, so a second start updates the existing row instead of
// failing on a duplicate.
constexpr std::string_view WRITE_VERSION =
    "INSERT INTO settings(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Runs a text of several statements in order, stopping at the first failure.
std::expected<void, DbError> execute_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(last_db_error(db));
    return {};
}

std::expected<void, DbError> write_app_version(sqlite3* db) {
    auto stmt = Statement::prepare(db, WRITE_VERSION);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, "app_version"); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind_text(2, deployment::APP_VERSION); !r) return std::unexpected(r.error());
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

}  // namespace

const std::string_view SCHEMA_STEP_1 = STEP_1;
const std::string_view SCHEMA_STEP_2 = STEP_2;

// The source is left with a null handle, so only one object closes the connection.
Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    // Without this test a self-move would close the connection and then keep the closed handle.
    if (this != &other) {
        if (handle_) sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Database::~Database() {
    // If statements are still open, close_v2 puts off the real close until the last one is
    // finalized, where sqlite3_close would refuse with SQLITE_BUSY.
    if (handle_) sqlite3_close_v2(handle_);
}

DbError last_db_error(sqlite3* db) {
    // sqlite3_open_v2 leaves a null handle when it cannot allocate one, so there is no connection
    // to ask for the error.
    if (!db) return DbError{SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)};
    return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

std::expected<Statement, DbError> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement and ignores the rest, as no tail pointer is passed. Texts
    // of several statements must go through execute_batch.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return std::unexpected(last_db_error(db));
    }
    // SQLite reports success with a null statement for a text of only blanks or comments; making
    // it an error means a newly prepared Statement always holds a real one.
    if (!stmt) return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
    return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

std::expected<void, DbError> Statement::bind_text(int index, std::optional<std::string_view> value) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not outlive
    // it. nullopt is stored as NULL.
    int rc = value ? sqlite3_bind_text64(stmt_, index, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8)
                   : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_db_error(db_));
    return {};
}

std::expected<void, DbError> Statement::bind_int64(int index, std::optional<std::int64_t> value) {
    int rc = value ? sqlite3_bind_int64(stmt_, index, *value) : sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(last_db_error(db_));
    return {};
}

std::expected<void, DbError> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t empty = 0;
    // An empty span may have a null data pointer, which SQLite would bind as NULL; the static byte
    // supplies an address and is not read, as the size is 0.
    const void* data = value.empty() ? &empty : value.data();
    if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(last_db_error(db_));
    return {};
}

std::expected<bool, DbError> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(last_db_error(db_));
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Tests the stored type: the text '5' is not an integer here, although column_int64 would convert
// it to 5.
bool Statement::column_is_integer(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
    // Fetch the text before its size: this call may convert the value to UTF-8, and column_bytes
    // then counts the converted bytes. The pointer lasts only until the next step or conversion,
    // hence the copy. NULL gives an empty string, so use column_is_null to tell them apart.
    const auto* text = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::expected<void, DbError> execute(sqlite3* db, std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    // Rows are discarded; stepping goes on until the statement is done or fails.
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

std::expected<std::optional<std::int64_t>, DbError> query_optional_int64(sqlite3* db, std::string_view sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row and a NULL in the first column both give nullopt. Later rows are not read.
    if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>();
    if (!stmt->column_is_integer(0))
        return std::unexpected(DbError{SQLITE_MISMATCH, "column 0 holds a value that is not an integer"});
    return std::optional<std::int64_t>(stmt->column_int64(0));
}

std::expected<Database, DbError> open_database(const std::filesystem::path& data_folder) {
    const std::string path = (data_folder / "orvela.db").string();
    // c_str() would end at the NUL, and SQLite would open a file with a shortened name.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(DbError{SQLITE_MISUSE, "the database path holds a NUL character: " + path});

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, OPEN_FLAGS, nullptr);
    Database db(raw);  // closes the half-open handle on every failure below
    if (rc != SQLITE_OK) {
        DbError error = last_db_error(raw);
        // Extended result codes keep the primary code in the low byte: SQLITE_CANTOPEN_ISDIR is
        // 526, and 526 & 0xff is 14, SQLITE_CANTOPEN.
        if ((rc & 0xff) == SQLITE_CANTOPEN) error.message += ": " + path;
        return std::unexpected(std::move(error));
    }
    // Set before the first statement, so the journal change and the schema steps already wait for
    // a lock.
    if (sqlite3_busy_timeout(db.handle(), BUSY_TIMEOUT_MS) != SQLITE_OK)
        return std::unexpected(last_db_error(db.handle()));
    // The mode SQLite answers is not checked: a file that keeps another journal
    // mode is still usable.
    if (auto r = execute_batch(db.handle(), "PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());

    auto version = query_optional_int64(db.handle(), "PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    const std::int64_t step = version->value_or(0);
    // A new file reads 0 and runs both steps, a file at 1 runs only the second, and one at 2 or
    // above runs neither.
    if (step <= 0) {
        // A failure inside the step can leave its transaction open; returning destroys db, and
        // closing the connection rolls it back.
        if (auto r = execute_batch(db.handle(), STEP_1); !r) return std::unexpected(r.error());
    }
    if (step <= 1) {
        if (auto r = execute_batch(db.handle(), STEP_2); !r) return std::unexpected(r.error());
    }
    // Runs at every open, so the row names the application version that last opened the file.
    if (auto r = write_app_version(db.handle()); !r) return std::unexpected(r.error());
    return db;
}

}  // namespace orvela::core
