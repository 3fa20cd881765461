/*
 * Builds the program's one Config from the command line, an optional settings file and built-in
 * defaults, in that order of precedence. loadConfig first gathers raw text into the options
 * multimap, then lets readFile add the keys that are still absent, and only then turns the text
 * into typed fields. Numeric settings pass through number, which checks their range, and a bad
 * value throws std::runtime_error. The multimap stays in the Config, so that commands can read
 * their own options later through option and all.
 */
#include "app/config.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace rovuder::service {

namespace {

// These keys are accepted both on the command line and in a settings file. A new setting must be
// listed here, or both places refuse it before loadConfig reads its value.
const std::set<std::string> settingKeys = {"listen",
                                           "port",
                                           "certificate",
                                           "key",
                                           "data",
                                           "database",
                                           "uploads",
                                           "public-url",
                                           "home-region",
                                           "minimum-version",
                                           "threads",
                                           "workers",
                                           "header-limit",
                                           "body-limit",
                                           "upload-limit",
                                           "upload-max-pixels",
                                           "request-timeout-ms",
                                           "idle-timeout-ms",
                                           "handshake-timeout-ms",
                                           "write-timeout-ms",
                                           "carrier-table",
                                           "dns-servers",
                                           "dns-timeout-ms",
                                           "smtp-port",
                                           "smtp-helo",
                                           "smtp-from",
                                           "smtp-timeout-ms",
                                           "smtp-total-timeout-ms",
                                           "email-cache-seconds",
                                           "email-domain-probes-per-minute",
                                           "email-lists",
                                           "smtp-allow-private-addresses",
                                           "email-exchanger-probes-per-minute",
                                           "email-exchanger-probes-at-once",
                                           "email-client-probes-per-minute",
                                           "email-client-probes-at-once",
                                           "max-connections",
                                           "max-connections-per-address",
                                           "max-refused-connections",
                                           "max-uploads-at-once",
                                           "max-pictures-sent-at-once",
                                           "retry-after-seconds",
                                           "picture-workers",
                                           "health-reuse-ms",
                                           "votes-per-day"};
// These keys are accepted on the command line only; readFile refuses them. As "config" is among
// them, a settings file cannot name another one.
const std::set<std::string> commandKeys = {"name",     "number",   "region", "kind", "address", "badge",
                                           "category", "days-ago", "user",   "id",   "config"};

// The carriage return is stripped too, so settings files with CRLF line ends work. Text of nothing
// but blanks gives an empty string.
std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Both bounds are allowed values, and the whole text must be the number: "", "80x" and "+80" are
// refused, as is 70000 for a port whose maximum is 65535. The key serves only the message.
long long number(const std::string &key, const std::string &text, long long min, long long max)
{
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw std::runtime_error("The setting " + key + " must be a whole number from " + std::to_string(min) + " to "
                                 + std::to_string(max) + "; it is \"" + text + "\".");
    return value;
}

// A variable that is set but empty counts as unset. With neither variable the folder is relative,
// so it depends on the directory the program is started in.
std::string defaultDataDir()
{
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/rovuder-service";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/rovuder-service";
    return "rovuder-service-data";
}

// The link /proc/self/exe is Linux's own path to the running program, which holds whatever the
// working directory or argv[0] is. The result is empty when the link cannot be read.
std::string executableDir()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

// Adds the file's settings to those already in the map without replacing them, so it has to run
// after the command line is read. An unknown key or a line without "=" stops the start with the
// file name and line number.
void readFile(const std::string &path, std::multimap<std::string, std::string> &into)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("The settings file " + path + " cannot be read.");
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = trim(line);
        // Only a "#" at the start of a line makes a comment; after a value it is part of the
        // value.
        if (line.empty() || line.front() == '#')
            continue;
        // The first "=" splits the line, so a value may hold more of them, as a database URI
        // ending in "?sslmode=require" does.
        const auto eq = line.find('=');
        // Without an "=" this takes the whole line as the key, which the next test then refuses.
        const std::string key = trim(line.substr(0, eq));
        if (eq == std::string::npos || !settingKeys.count(key))
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": not a setting: " + line);
        // A key given on the command line is already present and wins; of a key repeated in the
        // file, the first line wins.
        if (!into.count(key))
            into.emplace(key, trim(line.substr(eq + 1)));
    }
}

} // namespace

// The fallback is for an absent key only: an option given as empty text returns that empty text.
std::string Config::option(const std::string &key, const std::string &fallback) const
{
    const auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

// A multimap keeps equal keys in the order they were inserted, so repeated options such as
// --address come back in command line order.
std::vector<std::string> Config::all(const std::string &key) const
{
    std::vector<std::string> values;
    for (auto [it, end] = options.equal_range(key); it != end; ++it)
        values.push_back(it->second);
    return values;
}

// Throws std::runtime_error on an unknown option, a missing value or a setting out of range.
// Numeric settings are checked whatever the command is, so a bad port stops user-add as well as
// serve.
Config loadConfig(int argc, char **argv)
{
    Config c;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Help replaces a command given earlier, so "serve --help" shows help. The loop goes
            // on, and a later unknown option still throws.
            c.command = "help";
            continue;
        }
        // This tests for a leading "--". The rest of the word is the key as it stands, so
        // "--port=80" is an unknown option; the value has to be the next word.
        if (arg.rfind("--", 0) == 0) {
            const std::string key = arg.substr(2);
            if (!settingKeys.count(key) && !commandKeys.count(key))
                throw std::runtime_error("Unknown option " + arg + ".");
            if (i + 1 >= argc)
                throw std::runtime_error("The option " + arg + " needs a value.");
            // The next word is taken as the value even if it starts with dashes. Repeated options
            // are all stored, which --address and --badge rely on.
            c.options.emplace(key, argv[++i]);
        } else if (c.command.empty()) {
            // The first bare word is the command, and later ones, such as the CSV file of
            // directory-import, become positional.
            c.command = arg;
        } else {
            c.positional.push_back(arg);
        }
    }
    if (c.command.empty())
        c.command = "help";
    // The file is read before any setting below is looked up, or its values would be missed.
    // Inserting into a multimap leaves references to its elements valid, so the path can be passed
    // from the same map that readFile fills.
    if (const auto file = c.options.find("config"); file != c.options.end())
        readFile(file->second, c.options);

    // The data folder comes first because the defaults of the database, uploads, certificate and
    // key are paths inside it. With --data /srv/x the database is /srv/x/rovuder.db.
    c.dataDir = c.option("data", defaultDataDir());
    c.database = c.option("database", c.dataDir + "/rovuder.db");
    c.service.uploadsDir = c.option("uploads", c.dataDir + "/uploads");

    const std::string listen = c.option("listen", "127.0.0.1");
    c.server.address = listen;
    // Port 0 is allowed and asks the system for a free port. The range check makes the narrowing
    // to unsigned short lossless.
    c.server.port = static_cast<unsigned short>(number("port", c.option("port", "8443"), 0, 65535));
    c.server.certificateFile = c.option("certificate", c.dataDir + "/server.pem");
    c.server.keyFile = c.option("key", c.dataDir + "/server.key");
    c.server.threads = int(number("threads", c.option("threads", "0"), 0, 256));
    // The ceiling 1 << 20 is 1048576 bytes, or 1 MiB; the body limit's 64 << 20 below is 64 MiB.
    c.server.headerLimit = std::size_t(number("header-limit", c.option("header-limit", "8192"), 1024, 1 << 20));
    c.server.bodyLimit = std::size_t(number("body-limit", c.option("body-limit", "65536"), 1024, 64 << 20));
    // The server's four timeouts share one range, from 100 ms to 3600000 ms, which is an hour.
    // Zero is refused, so it cannot be used to switch a timeout off.
    c.server.requestTimeout = std::chrono::milliseconds(
        number("request-timeout-ms", c.option("request-timeout-ms", "15000"), 100, 3'600'000));
    c.server.idleTimeout =
        std::chrono::milliseconds(number("idle-timeout-ms", c.option("idle-timeout-ms", "30000"), 100, 3'600'000));
    c.server.handshakeTimeout = std::chrono::milliseconds(
        number("handshake-timeout-ms", c.option("handshake-timeout-ms", "10000"), 100, 3'600'000));
    c.server.writeTimeout =
        std::chrono::milliseconds(number("write-timeout-ms", c.option("write-timeout-ms", "30000"), 100, 3'600'000));
    c.server.maxConnections = std::size_t(number("max-connections", c.option("max-connections", "1024"), 1, 1'000'000));
    c.server.maxConnectionsPerAddress =
        std::size_t(number("max-connections-per-address", c.option("max-connections-per-address", "64"), 1, 1'000'000));
    // Zero is allowed here, unlike for the two connection caps above, which must let at least one
    // connection in.
    c.server.maxRefusedConnections =
        std::size_t(number("max-refused-connections", c.option("max-refused-connections", "64"), 0, 1'000'000));
    c.server.maxLargeBodies =
        std::size_t(number("max-uploads-at-once", c.option("max-uploads-at-once", "16"), 1, 100'000));
    c.server.maxFileResponses =
        std::size_t(number("max-pictures-sent-at-once", c.option("max-pictures-sent-at-once", "128"), 1, 1'000'000));
    c.server.retryAfter =
        std::chrono::seconds(number("retry-after-seconds", c.option("retry-after-seconds", "5"), 1, 3600));

    // Kept apart from the URL itself, which is empty both when the option is left out and when it
    // is given as empty text.
    c.publicUrlGiven = c.options.count("public-url") > 0;
    c.service.publicUrl = c.option("public-url");
    // Trailing slashes go, so "HOST:PORT//" becomes "HOST:PORT" and a path that begins with a
    // slash can follow without doubling it.
    while (!c.service.publicUrl.empty() && c.service.publicUrl.back() == '/')
        c.service.publicUrl.pop_back();
    c.service.homeRegion = c.option("home-region", "GB");
    c.service.minimumVersion = c.option("minimum-version", "1.0");
    c.service.workers = int(number("workers", c.option("workers", "0"), 0, 256));
    c.service.pictureWorkers = int(number("picture-workers", c.option("picture-workers", "1"), 1, 64));
    c.service.healthReuse =
        std::chrono::milliseconds(number("health-reuse-ms", c.option("health-reuse-ms", "1000"), 0, 60000));
    c.service.votesPerDay = int(number("votes-per-day", c.option("votes-per-day", "50"), 1, 100'000));
    // The default is 10 MiB and the ceiling 256 MiB. The same limit makes pictures-import pass
    // over larger files.
    c.service.image.maxBytes =
        std::size_t(number("upload-limit", c.option("upload-limit", "10485760"), 1024, 256 << 20));
    c.service.image.maxPixels =
        std::uint64_t(number("upload-max-pixels", c.option("upload-max-pixels", "40000000"), 1, 1'000'000'000));

    // A reference, so the assignments below write straight into the Config that is returned.
    EmailSettings &email = c.service.email;
    // Loopback unless told otherwise: a development start asks no resolver outside this machine.
    email.dns.servers = c.option("dns-servers", "127.0.0.1:53");
    email.dns.timeoutMs = int(number("dns-timeout-ms", c.option("dns-timeout-ms", "2000"), 50, 60'000));
    email.smtp.port = static_cast<unsigned short>(number("smtp-port", c.option("smtp-port", "25"), 1, 65535));
    email.smtp.heloName = c.option("smtp-helo", "localhost");
    email.smtp.mailFrom = c.option("smtp-from");
    // Both texts become part of SMTP commands, where a space, a line break or an angle bracket
    // would change the command's meaning. Empty text passes, as smtp-from is empty by default.
    for (const std::string *text : {&email.smtp.heloName, &email.smtp.mailFrom})
        for (const char ch : *text)
            if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F || ch == '<' || ch == '>')
                throw std::runtime_error("The settings smtp-helo and smtp-from take one word without spaces or <>.");
    email.smtp.stepTimeoutMs = int(number("smtp-timeout-ms", c.option("smtp-timeout-ms", "10000"), 50, 300'000));
    email.smtp.totalTimeoutMs =
        int(number("smtp-total-timeout-ms", c.option("smtp-total-timeout-ms", "30000"), 50, 600'000));
    // The longest time is 30 days, or 2592000 seconds, which still fits an int.
    email.cacheSeconds = int(number("email-cache-seconds", c.option("email-cache-seconds", "3600"), 0, 30 * 86400));
    email.domainProbesPerMinute =
        int(number("email-domain-probes-per-minute", c.option("email-domain-probes-per-minute", "6"), 1, 10'000));
    // Zero is accepted because it has a meaning of its own, as per domain; the limits per domain
    // and per client must be at least 1.
    email.exchangerProbesPerMinute =
        int(number("email-exchanger-probes-per-minute", c.option("email-exchanger-probes-per-minute", "0"), 0, 10'000));
    email.exchangerConcurrentProbes =
        int(number("email-exchanger-probes-at-once", c.option("email-exchanger-probes-at-once", "1"), 1, 1000));
    email.clientProbesPerMinute =
        int(number("email-client-probes-per-minute", c.option("email-client-probes-per-minute", "60"), 1, 100'000));
    // Zero again stands for a derived value, a quarter of the 32 conversations held at once, which
    // is 8.
    email.clientConcurrentProbes =
        int(number("email-client-probes-at-once", c.option("email-client-probes-at-once", "0"), 0, 1000));
    // The switch takes 0 or 1 only; words such as "yes" are refused by number.
    email.allowPrivateAddresses =
        number("smtp-allow-private-addresses", c.option("smtp-allow-private-addresses", "0"), 0, 1) == 1;
    c.service.emailLists = c.option("email-lists", ROVUDER_EMAIL_LISTS_BUILT);

    std::string table = c.option("carrier-table");
    // The table is looked for in three places: the setting, carriers.bin beside the executable,
    // then the path fixed at build time. Only the middle one is tested for being readable here, so
    // a wrong path in the setting is kept and not replaced by a fallback.
    if (table.empty()) {
        const std::string beside = executableDir() + "/carriers.bin";
        table = ::access(beside.c_str(), R_OK) == 0 ? beside : std::string(ROVUDER_CARRIER_TABLE_BUILT);
    }
    c.carrierTable = table;
    return c;
}

// The defaults in this text are written by hand, apart from those in loadConfig, so a changed
// default, a new setting or a new command has to be entered here as well.
std::string usage()
{
    return R"(Usage: rovuder-service COMMAND [--setting value ...]

Commands:
  serve                     run the service (HTTPS)
  init                      create or upgrade the database
  user-add --name NAME      create a user; prints its access token once, on standard output
  user-token --user ID      give a user a new access token (the old one stops working); prints it once
  directory-add --number N --name NAME [--region GB] [--kind KIND] [--address "TEXT|TYPE"]... [--badge B]...
                            add or replace a directory entry
  directory-import FILE.csv [--region GB]
                            add or replace entries from CSV: number,name,kind,addresses,badges
                            (addresses "TEXT|TYPE;TEXT|TYPE", badges "A;B")
  spam-add --number N --category C [--region GB] [--days-ago D]
                            record a spam report (C: a spam category's id or name; other text is
                            kept and shown as written)
  spam-category-add --id ID --name NAME
                            add a spam category that people's votes may name, at the end of the list
                            (ID: 1-40 of a-z, 0-9 and _; NAME: 1-60 characters)
  set-minimum-version V     versions below V are refused by check-version
  pictures-import [--uploads DIR]
                            move the pictures profiles use from an uploads folder into a PostgreSQL
                            database (once, when leaving SQLite or a shared folder)

Settings (also as "key = value" lines in a file given with --config):
  --data DIR                data folder (default $XDG_DATA_HOME/rovuder-service): rovuder.db, uploads/,
                            server.pem and server.key
  --database PATH           SQLite file (default DATA/rovuder.db), or a PostgreSQL database:
                              postgresql://USER@HOST/DBNAME?sslmode=require  (a libpq URI), or
                              "postgresql:host=/run/postgresql dbname=rovuder" (libpq keywords)
                            with PostgreSQL the pictures are in the database, and --uploads is each
                            instance's own copy of what it served
  --uploads DIR  --certificate PEM  --key PEM
  --listen ADDRESS (127.0.0.1)  --port N (8443; 0 picks a free one)  --public-url https://HOST:PORT
  --home-region GB  --minimum-version 1.0  --threads N  --workers N  --carrier-table PATH
  --header-limit 8192  --body-limit 65536  --upload-limit 10485760  --upload-max-pixels 40000000
  --request-timeout-ms 15000  --idle-timeout-ms 30000  --handshake-timeout-ms 10000  --write-timeout-ms 30000
  --picture-workers 1          threads that decode uploaded pictures (apart from the lookups' workers)
  --health-reuse-ms 1000       how long one answer of the database serves GET /healthz

What one client, or all together, may hold (past a cap: 503 with Retry-After):
  --max-connections 1024  --max-connections-per-address 64
  --max-refused-connections 64   connections over a cap that are still answered; the rest are closed unread
  --max-uploads-at-once 16       request bodies above --body-limit in memory at once
  --max-pictures-sent-at-once 128  --retry-after-seconds 5
  --votes-per-day 50             numbers one person may report as spam or not in a UTC day (429 beyond)

E-mail verification (check-email):
  --dns-servers 127.0.0.1:53   resolvers as HOST:PORT[,HOST:PORT...] ([v6]:PORT), or "system" for the
                               host's own resolver configuration
  --dns-timeout-ms 2000  --smtp-port 25  --smtp-helo localhost (the name given in EHLO)
  --smtp-from ADDRESS (postmaster@HELO-NAME)  --smtp-timeout-ms 10000 (per step)  --smtp-total-timeout-ms 30000
  --email-cache-seconds 3600  --email-domain-probes-per-minute 6  --email-lists DIR
  --email-exchanger-probes-per-minute 0 (0: as per domain)  --email-exchanger-probes-at-once 1
                               conversations with one mail server's address, whichever domains it serves
  --email-client-probes-per-minute 60  --email-client-probes-at-once 0 (0: a quarter of the 32 at once)
                               conversations one client (IP address, IPv6 by /64) may cause
  --smtp-allow-private-addresses 0   1 lets exchangers on loopback or private addresses be asked
)";
}

} // namespace rovuder::service
