#pragma once

// PostgreSQL for tests: ROVUDER_TEST_POSTGRESQL holds the --database setting of a server's
// maintenance database (scripts/test-postgresql starts a private one); each test makes fresh
// databases of its own there, so test programs may run side by side.
#include "store/openstore.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace testdb {

// Empty when the tests run against SQLite.
inline std::string postgresServer()
{
    const char *setting = std::getenv("ROVUDER_TEST_POSTGRESQL");
    return setting ? setting : "";
}

// The same server's database of that name, as a --database setting.
inline std::string withDatabase(const std::string &setting, const std::string &name)
{
    if (setting.starts_with("postgresql://") || setting.starts_with("postgres://"))
        return setting + (setting.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name;
    return setting + " dbname=" + name;
}

// Runs one statement with bound text parameters; the first column of the first row ("" if none).
inline std::string query(const std::string &setting, const std::string &sql,
                         const std::vector<std::string> &params = {})
{
    const std::string conninfo = rovuder::service::postgresConninfo(setting);
    std::unique_ptr<PGconn, void (*)(PGconn *)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(conn.get()));
    std::vector<const char *> values;
    for (const std::string &p : params)
        values.push_back(p.c_str());
    std::unique_ptr<PGresult, void (*)(PGresult *)> r(
        PQexecParams(conn.get(), sql.c_str(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(PQresultErrorMessage(r.get()));
    return PQntuples(r.get()) && PQnfields(r.get()) ? PQgetvalue(r.get(), 0, 0) : "";
}

// A new, empty database on the test server, as a --database setting. stem: [a-z0-9_] only.
inline std::string freshDatabase(const std::string &stem)
{
    static std::atomic<int> counter = 0;
    const std::string name = stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    query(postgresServer(), "CREATE DATABASE " + name);
    return withDatabase(postgresServer(), name);
}

// How many server processes serve that database other than the asking one.
inline int backendsOf(const std::string &setting)
{
    const std::string database = query(setting, "SELECT current_database()");
    return std::stoi(query(
        setting, "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()", {database}));
}

} // namespace testdb
