// The reference service's reading of requests: bytes as a connection delivers them, parsed by
// Beast with the server's limits, routed and handed to the real handlers over a SQLite store in a
// temporary folder. Up to four requests follow one another on a kept-alive connection.
#include "fuzzcheck.h"
#include "handlers/handlers.h"
#include "handlers/servicecontext.h"
#include "http/requestreader.h"
#include "store/openstore.h"
#include "store/picturestore.h"
#include "store/tokens.h"
#include "verdicts/phoneanalyzer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace rovuder::service;
namespace http = boost::beast::http;

namespace {

// The token of the one account the store holds; the seeds send it.
constexpr std::string_view accountToken = "fuzz-account-token-0123456789abcdefghijklmno";

// A loopback UDP port that nothing listens on: e-mail checks get "refused" from DNS at once and
// never leave the machine.
unsigned short closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Service {
    std::filesystem::path folder;
    std::unique_ptr<Store> store;
    PhoneAnalyzer phones{ROVUDER_CARRIER_TABLE_BUILT};
    std::unique_ptr<FilePictureStore> pictures;
    std::unique_ptr<ServiceContext> context;
    Router router;
    ServerSettings server;

    Service()
    {
        // In memory where the machine has it: the store's and the uploads' syncs cost nothing there.
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
        std::string pattern = (base / "rovuder-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        folder = pattern;
        std::filesystem::create_directories(folder / "uploads");
        store = openStore((folder / "service.sqlite").string());
        store->createUser("Sam Example", hashToken(accountToken));
        store->putDirectoryEntry({"+442079460000",
                                  "Northwind Traders",
                                  "Business",
                                  {{"1 High Street, London", "work"}},
                                  {"Verified business"}});
        store->addSpamReport({"+447700900123", "Telemarketing", 1'700'000'000});

        ServiceSettings settings;
        settings.publicUrl = "https://127.0.0.1:8443";
        settings.uploadsDir = (folder / "uploads").string();
        settings.workers = 1;
        settings.image.maxPixels = 1'000'000;
        settings.image.maxSide = 4096;
        settings.email.dns.servers = "127.0.0.1:" + std::to_string(closedLoopbackPort());
        settings.email.dns.timeoutMs = 50;
        settings.email.dns.tries = 1;
        settings.email.smtp.stepTimeoutMs = 50;
        settings.email.smtp.totalTimeoutMs = 100;
        settings.emailLists = ROVUDER_EMAIL_LISTS_BUILT;
        pictures = std::make_unique<FilePictureStore>(*store, settings.uploadsDir);
        // A handler's failure is shown as the service would log it.
        const LogSink log = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
        };
        context = std::make_unique<ServiceContext>(settings, *store, *pictures, phones, log);
        addRoutes(router, *context);
    }

    ~Service()
    {
        context.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Service *service;
// ROVUDER_FUZZ_TRACE set: each answer's status goes to stderr, to see what a seed reaches.
bool trace = false;

void traced(const HeaderVerdict &verdict, int status)
{
    if (trace)
        std::fprintf(stderr, "%s %s: %d\n", verdict.method.c_str(), verdict.logRoute.c_str(), status);
}

// Every answer is JSON of the service's envelope, except a picture.
void checkResponse(const Response &response)
{
    // A 500 means a handler failed on its input.
    FUZZ_CHECK(response.status != 500);
    if (response.contentType.starts_with("image/")) {
        FUZZ_CHECK(response.status == 200);
        FUZZ_CHECK(response.file != nullptr && response.file->size() > 0);
        return;
    }
    FUZZ_CHECK(response.body != nullptr);
    FUZZ_CHECK(response.contentType == "application/json; charset=utf-8");
    const auto body = nlohmann::json::parse(*response.body, nullptr, false);
    FUZZ_CHECK(body.is_object());
    const auto success = body.find("success");
    FUZZ_CHECK(success != body.end() && (*success == "0" || *success == "1"));
    if (*success == "1")
        FUZZ_CHECK(response.status == 200);
}

// What the server answers to one request; false when the connection ends after it (or before).
bool serveOne(std::string_view &bytes)
{
    RequestParser parser;
    limitHeader(parser, service->server);
    boost::system::error_code ec;
    auto feed = [&] {
        if (!bytes.empty()) {
            const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
            bytes.remove_prefix(used);
            if (ec && ec != http::error::need_more)
                return false;
            if (used > 0)
                return true;
        }
        // Nothing more arrives: the client has sent all it will and the connection ends.
        if (!parser.got_some())
            return false;
        parser.put_eof(ec);
        return !ec && parser.is_done();
    };
    while (!parser.is_header_done())
        if (!feed())
            return false; // 431, 400 or a closed connection: the server closes after it
    const HeaderVerdict verdict = judgeHeader(parser, service->router, service->server);
    FUZZ_CHECK(verdict.path.find('?') == std::string::npos);
    if (!verdict.malformed.empty()) {
        traced(verdict, 400);
        return false;
    }
    if (verdict.bodyTooLarge) {
        traced(verdict, 413);
        return false;
    }
    parser.eager(true);
    while (!parser.is_done())
        if (!feed())
            return false; // 413, 400 or a closed connection
    const std::size_t limit = verdict.match.bodyLimit ? verdict.match.bodyLimit : service->server.bodyLimit;
    FUZZ_CHECK(parser.get().body().size() <= limit);
    const bool keepAlive = parser.get().keep_alive();
    if (verdict.match.status != 200) {
        FUZZ_CHECK(verdict.match.status == 404 || verdict.match.status == 405);
        FUZZ_CHECK(verdict.match.status == 404 || !verdict.match.allow.empty());
        traced(verdict, verdict.match.status);
        return keepAlive;
    }
    std::promise<Response> answered;
    auto once = std::make_shared<std::once_flag>();
    Respond respond = [&answered, once](Response response) {
        std::call_once(*once, [&] { answered.set_value(std::move(response)); });
    };
    try {
        (*verdict.match.handler)(takeRequest(parser, verdict.method, verdict.path, "127.0.0.1"), respond);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "a handler threw: %s\n", e.what());
        std::abort();
    }
    const Response response = answered.get_future().get();
    traced(verdict, response.status);
    checkResponse(response);
    return keepAlive;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    trace = std::getenv("ROVUDER_FUZZ_TRACE") != nullptr;
    service = new Service;
    std::atexit([] { delete service; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (int i = 0; i < 4 && !bytes.empty(); ++i)
        if (!serveOne(bytes))
            break;
    return 0;
}
