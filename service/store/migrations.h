#pragma once

#include <span>
#include <string>
#include <string_view>

namespace rovuder::service {

// The schema's history, shared by every engine. Each step is plain SQL applied once, in order,
// inside one transaction together with the schema_version update that records it. Steps are
// only ever appended; an applied step is never edited.
//
// The text is common SQL except for two column types the engines spell differently, written as
// {auto_id} (an auto-numbered 64-bit primary key) and {bytes} (a binary value).
struct Migration {
    int version;
    std::string_view sql;
};

enum class SqlDialect { Sqlite, PostgreSql };

std::span<const Migration> migrations();
int latestSchemaVersion();

// The step's SQL for an engine (may hold several statements).
std::string migrationSql(const Migration &step, SqlDialect dialect);

// Creates the table that records the applied version; it holds one row once the first step ran.
inline constexpr std::string_view kSchemaVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";

} // namespace rovuder::service
