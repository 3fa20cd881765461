#pragma once

#include "store/store.h"

#include <memory>
#include <string>

namespace rovuder::service {

// The --database setting names the engine by its form: "postgresql://…" or "postgres://…" (a libpq
// URI) or "postgresql:KEY=VALUE …" (a libpq keyword string after the prefix) is PostgreSQL;
// anything else is the path of a SQLite file.
bool isPostgresSetting(const std::string &database);

// What libpq is given for a PostgreSQL setting: the URI as it is, a keyword string without its prefix.
std::string postgresConninfo(const std::string &database);

// What messages may show of the setting: a SQLite path, or a PostgreSQL database and host (never
// a user or password).
std::string describeDatabase(const std::string &database);

// Opens the engine the setting names and brings its schema up to date. For SQLite, the file's
// folder is made (owner only) when missing.
std::unique_ptr<Store> openStore(const std::string &database);

} // namespace rovuder::service
