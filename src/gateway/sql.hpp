// Running the gateway's own statements: prepared, bound with numbered parameters,
// run once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/database.hpp"

namespace orvela::gateway {

struct Blob {
    std::span<const std::uint8_t> bytes;
};
using SqlParam = std::variant<std::nullopt_t, std::int64_t, std::string_view, Blob>;

// Prepares sql, binds params to ?1, ?2, ... and steps it to its end.
std::expected<void, core::DbError> run_statement(core::Database& db, std::string_view sql,
                                                 std::span<const SqlParam> params);

}  // namespace orvela::gateway
