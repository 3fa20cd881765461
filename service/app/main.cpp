#include "admin.h"
#include "config.h"
#include "handlers.h"
#include "phoneanalyzer.h"
#include "router.h"
#include "server.h"
#include "servicecontext.h"
#include "openstore.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace rovuder::service;

namespace {

std::string hostForUrl(const std::string &address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

int serve(Config &config, Store &store, const PhoneAnalyzer &phones)
{
    // Signals are taken by one thread of their own; every other thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
    const unsigned short port = server.listen();
    if (!config.publicUrlGiven)
        config.service.publicUrl = "https://" + hostForUrl(config.server.address) + ":" + std::to_string(port);
    ServiceContext context(config.service, store, phones);
    addRoutes(router, context);
    if (const int removed = sweepUploads(context))
        std::printf("rovuder-service removed %d unused upload(s)\n", removed);

    std::printf("rovuder-service listening on https://%s:%u\n", hostForUrl(config.server.address).c_str(), port);
    std::fflush(stdout);

    std::thread waiter([&] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    });
    server.run();
    context.stop();
    waiter.join();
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
