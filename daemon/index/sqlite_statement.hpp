// A thin layer over the SQLite C interface for the index store: an owned connection, a prepared
// statement with bound parameters, and the turn of a SQLite failure into an IndexError. Every
// value from outside reaches SQL only as a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/index/walker.hpp"

namespace brantel_daemon::index::store {

using walker::IndexError;
using walker::IndexResult;

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The connection's last failure as IndexError::Database.
inline IndexError database_error(sqlite3* db) {
    return IndexError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// Runs one or more statements without parameters (schema, pragmas, BEGIN/COMMIT).
inline IndexResult<void> exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return brantel_engine::Err{database_error(db)};
    }
    return {};
}

class Statement {
  public:
    static IndexResult<Statement> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
            SQLITE_OK) {
            return brantel_engine::Err{database_error(db)};
        }
        return Statement(db, raw);
    }

    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
        other.stmt_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept {
        std::swap(db_, other.db_);
        std::swap(stmt_, other.stmt_);
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Clears the previous run's state and bindings so the statement can run again.
    Statement& reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, std::string_view text) {
        // An empty view may carry no pointer, which SQLite would bind as NULL, not as "".
        sqlite3_bind_text64(stmt_, i, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
        return *this;
    }

    // One step: true when a row is ready, false when the statement is done.
    IndexResult<bool> step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return brantel_engine::Err{database_error(db_)};
    }
    // Runs a statement that returns no rows.
    IndexResult<void> run() {
        TRY(step());
        return {};
    }

    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

}  // namespace brantel_daemon::index::store
