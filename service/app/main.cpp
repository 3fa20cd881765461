#include "app/admin.h"
#include "app/config.h"
#include "handlers/handlers.h"
#include "handlers/servicecontext.h"
#include "http/router.h"
#include "http/server.h"
#include "store/openstore.h"
#include "store/picturestore.h"
#include "verdicts/phoneanalyzer.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace rovuder::service;

namespace {

// A colon marks an IPv6 address, which needs brackets in a URL to set it apart from the port:
// "::1" becomes "[::1]".
std::string hostForUrl(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The files the service makes hold its users' names and token hashes: its own, whatever umask
// it was started with, and a database made before under a looser one is closed to others too.
void keepFilesPrivate(const Config &config)
{
    ::umask(077);
    if (isPostgresSetting(config.database))
        return;
    // The empty suffix is the database itself; the others are the companion files SQLite keeps
    // beside it.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        const std::filesystem::path file = config.database + suffix;
        // Links are not followed, so a symbolic link is skipped and its target keeps its
        // permissions. Missing files are skipped as well.
        const auto status = std::filesystem::symlink_status(file, ec);
        if (!ec && std::filesystem::is_regular_file(status))
            std::filesystem::permissions(file, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
                                         std::filesystem::perm_options::remove, ec);
    }
}

// Each connection is a descriptor: the soft limit goes up to what the system allows, and a
// smaller one than the caps need is said at start rather than found under load.
void raiseFileLimit(const ServerSettings &server)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The limit is read again after the attempt, so the check below uses what is really in force
    // even if raising it failed.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // With the default caps this is 1024 + 64 + 128 + 128 = 1344 descriptors.
    const rlim_t wanted = server.maxConnections + server.maxRefusedConnections + server.maxFileResponses + 128;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        std::fprintf(stderr,
                     "rovuder-service: the file limit (%llu) is below what max-connections needs (%llu); "
                     "connections past it wait\n",
                     static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(wanted));
}

int serve(Config &config, Store &store, const PhoneAnalyzer &phones)
{
    raiseFileLimit(config.server);

    std::signal(SIGPIPE, SIG_IGN);

    std::filesystem::create_directories(config.service.uploadsDir);
    std::filesystem::permissions(config.service.uploadsDir, std::filesystem::perms::owner_all);

    std::mutex logMutex;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    LogSink log = [&logMutex](std::string_view line) {
        std::lock_guard lock(logMutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
    };

    Router router;
    Server server(config.server, router, log);
    server.stopOn({SIGINT, SIGTERM});
    const unsigned short port = server.listen();
    if (!config.publicUrlGiven)
        config.service.publicUrl = "https://" + hostForUrl(config.server.address) + ":" + std::to_string(port);
    // PostgreSQL keeps the pictures (instances may run on several machines); SQLite's one machine
    // keeps them as files beside it.
    std::unique_ptr<PictureStore> pictures;
    if (store.keepsPictures())
        pictures = std::make_unique<DatabasePictureStore>(store, config.service.uploadsDir);
    else
        pictures = std::make_unique<FilePictureStore>(store, config.service.uploadsDir);
    ServiceContext context(config.service, store, *pictures, phones, log);
    addRoutes(router, context);
    if (const int removed = pictures->sweep())
        std::printf("rovuder-service removed %d unused upload(s)\n", removed);

    std::printf("rovuder-service listening on https://%s:%u\n", hostForUrl(config.server.address).c_str(), port);
    std::fflush(stdout);

    server.run();
    context.stop();
    log("rovuder-service stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        Config config = loadConfig(argc, argv);
        if (config.command == "help" || config.command == "--help") {
            std::cout << usage();
            return 0;
        }
        // Comes before openStore so that a database file created there already gets the
        // restrictive umask.
        keepFilesPrivate(config);
        const std::unique_ptr<Store> store = openStore(config.database);
        PhoneAnalyzer phones(config.carrierTable);
        if (config.command == "serve")
            return serve(config, *store, phones);
        return runAdminCommand(config, *store, phones);
    } catch (const std::exception &e) {
        std::cerr << "rovuder-service: " << e.what() << "\n";
        return 1;
    }
}
