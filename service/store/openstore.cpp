/*
 * Picks the storage engine from the form of one setting string and opens it. The same prefix test
 * steers both opening and describing, so a message names the engine that openStore would use. The
 * conversion to libpq's form expects a setting that already passed that test.
 */
#include "store/openstore.h"

#include "store/postgresstore.h"
#include "store/sqlitestore.h"

#include <filesystem>

namespace rovuder::service {

namespace {
constexpr std::string_view kKeywordPrefix = "postgresql:";
}

bool isPostgresSetting(const std::string &database)
{
    return database.starts_with("postgres://") || database.starts_with(kKeywordPrefix);
}

std::string postgresConninfo(const std::string &database)
{
    if (database.starts_with("postgresql://") || database.starts_with("postgres://"))
        return database;
    // For "postgresql:host=db", cutting the 11-character prefix leaves "host=db".
    return database.substr(kKeywordPrefix.size());
}

std::string describeDatabase(const std::string &database)
{
    if (!isPostgresSetting(database))
        return database;
    // Parsing only; nothing is connected to.
    return PostgresStore::describeConninfo(postgresConninfo(database));
}

std::unique_ptr<Store> openStore(const std::string &database)
{
    if (isPostgresSetting(database))
        return std::make_unique<PostgresStore>(postgresConninfo(database));
    // The folder holds the database and, by default, the server's key: the owner's only.
    const std::filesystem::path folder = std::filesystem::path(database).parent_path();
    // create_directories returns true only when it made a folder, so an existing folder keeps its
    // permissions.
    if (!folder.empty() && std::filesystem::create_directories(folder))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return std::make_unique<SqliteStore>(database);
}

} // namespace rovuder::service
