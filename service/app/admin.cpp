/*
 * Carries out the one-shot commands that change or report on an already opened store.
 * runAdminCommand compares the command word with the names it knows and either does the work
 * itself or hands it to a helper above. Input is checked on the way to the store: phone numbers
 * through e164, whole numbers through count, needed options through required. These throw
 * std::runtime_error, which ends the command, except in the directory import, where it refuses one
 * record. Messages go to standard error, so standard output carries nothing but a new access
 * token.
 */
#include "app/admin.h"

#include "app/config.h"
#include "store/openstore.h"
#include "store/picturestore.h"
#include "store/store.h"
#include "store/tokens.h"
#include "verdicts/phoneanalyzer.h"
#include "verdicts/spamcategory.h"

#include <charconv>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace rovuder::service {

namespace {

// The --region option wins over the configured home region, which decides how a number written
// without a country code is read. An invalid number throws with the analyzer's reason, so callers
// only ever hold the normalised form.
std::string e164(const PhoneAnalyzer &phones, const Config &config, const std::string &number)
{
    const PhoneAnalysis a = phones.analyze(config.option("region", config.service.homeRegion), number);
    if (!a.valid)
        throw std::runtime_error(number + ": " + a.reason);
    return a.e164;
}

// Empty text gives no parts at all, but otherwise empty parts are kept: "A;;B" gives "A", "" and
// "B", and "A;" gives "A" and "".
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// Splits "TEXT|TYPE" at the last bar, so the text may hold bars itself: "Unit 1|2|work" becomes
// "Unit 1|2" with the type "work". Without a bar the type is "address".
DirectoryAddress address(const std::string &text)
{
    const std::size_t bar = text.rfind('|');
    if (bar == std::string::npos)
        return {text, "address"};
    return {text.substr(0, bar), text.substr(bar + 1)};
}

// One CSV record (RFC 4180 quoting); false at the end of the input or on an unclosed quote.
bool readRecord(std::istream &in, std::vector<std::string> &fields, bool *broken)
{
    fields.clear();
    *broken = false;
    std::string field;
    // any tells the end of the input from an empty line: both leave no text, but an empty line has
    // read its newline.
    bool quoted = false, any = false;
    char c;
    while (in.get(c)) {
        any = true;
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote stands for one quote character; a single one
                // closes the quoted part. Peeking leaves the next character for the loop when it
                // is not a quote.
                if (in.peek() == '"') {
                    in.get();
                    field += '"';
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty()) {
            // A quote opens a quoted part only while the field is still empty; in 5" pipe it is
            // kept as text.
            quoted = true;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is cleared before the next field
            // is gathered.
            field.clear();
        } else if (c == '\n') {
            // Only a newline outside quotes ends the record; a quoted one was already added to the
            // field above.
            break;
        } else if (c != '\r') {
            // Carriage returns outside quotes are dropped, which lets files with CRLF line ends
            // read the same.
            field += c;
        }
    }
    if (!any)
        return false;
    *broken = quoted;
    // No comma follows the last field, so it is added here. An empty line therefore yields one
    // empty field, not none.
    fields.push_back(std::move(field));
    return !quoted;
}

// The whole text must be digits: empty text, "12x", "+5", a negative number and one too large for
// long long are refused. The name in what goes into the message.
long long count(const std::string &text, const char *what)
{
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::runtime_error(std::string(what) + " must be a whole number.");
    return value;
}

// An option given with an empty value is refused just like one left out.
std::string required(const Config &config, const char *key)
{
    const std::string value = config.option(key);
    if (value.empty())
        throw std::runtime_error(std::string("The command needs --") + key + ".");
    return value;
}

// A report names a kept category by its id, as votes do; given its name (or its id in other
// letter case) it is recorded under the id. Other text is recorded as given, as before there were
// categories, and shown as written.
std::string reportCategory(Store &store, const std::string &text)
{
    const std::string lower = asciiLower(text);
    for (const SpamCategory &c : store.spamCategories())
        if (c.id == lower || asciiLower(c.name) == lower)
            return c.id;
    std::cerr << "\"" << text << "\" is not a kept spam category; it is recorded and shown as written.\n";
    return text;
}

int addSpamCategory(const Config &config, Store &store)
{
    const SpamCategory category{required(config, "id"), required(config, "name")};
    if (const std::string problem = categoryProblem(category.id, category.name); !problem.empty())
        throw std::runtime_error(problem);
    // Names are compared without letter case because reportCategory finds a category by name that
    // way; with two alike, the first in the list would take the reports of both.
    for (const SpamCategory &c : store.spamCategories())
        if (asciiLower(c.name) == asciiLower(category.name))
            throw std::runtime_error("The category " + c.id + " already has the name " + c.name + ".");
    if (!store.addSpamCategory(category))
        throw std::runtime_error("There is a spam category " + category.id + " already.");
    std::cerr << "Spam category " << category.id << " (" << category.name << ") added.\n";
    return 0;
}

// The pictures profiles name, read from a folder that was the uploads folder, into a database that
// keeps pictures. Pictures kept already are left as they are: their bytes never change.
int importPictures(const Config &config, Store &store)
{
    if (!store.keepsPictures())
        throw std::runtime_error("pictures-import is for PostgreSQL databases: SQLite keeps pictures as files.");
    const std::filesystem::path folder = config.service.uploadsDir;
    if (!std::filesystem::is_directory(folder))
        throw std::runtime_error("The folder " + folder.string() + " cannot be read.");
    const std::uint64_t limit = config.service.image.maxBytes;
    PictureFolder uploads(folder);
    int imported = 0, kept = 0, missing = 0;
    for (const std::string &name : store.picturesInUse()) {
        std::optional<OpenedPicture> file;
        // A name that fails isPictureName is never looked up in the folder, but may still be found
        // in the database below.
        if (isPictureName(name))
            file = uploads.open(name);
        if (!file && store.pictureBytes(name)) {
            ++kept; // moved in before, or uploaded since
            continue;
        }
        if (!file || file->size > limit) {
            std::cerr << name << ": " << (file ? "larger than --upload-limit" : "not in the folder") << "\n";
            ++missing;
            continue;
        }
        std::string bytes(file->size, '\0');
        // A short read throws and ends the import. Pictures added before it stay, and a second run
        // counts them as kept.
        if (::pread(file->file.fd(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            throw std::runtime_error("Reading " + (folder / name).string() + " failed.");
        (store.addPictureBytes(name, pictureContentType(name), bytes) ? imported : kept)++;
    }
    std::cerr << "Imported " << imported << " pictures; " << kept << " were kept already; " << missing << " missing.\n";
    return missing ? 1 : 0;
}

int importDirectory(const Config &config, Store &store, const PhoneAnalyzer &phones)
{
    if (config.positional.size() != 1)
        throw std::runtime_error("directory-import takes one CSV file.");
    std::ifstream in(config.positional.front(), std::ios::binary);
    if (!in)
        throw std::runtime_error("The file " + config.positional.front() + " cannot be read.");
    std::vector<std::string> fields;
    // line counts records, including the header and blank ones, so a quoted field that spans lines
    // counts once.
    int line = 0, imported = 0, refused = 0;
    bool broken = false;
    // readRecord returns false both at the end and on an unclosed quote; testing broken as well
    // lets the latter into the loop to be reported.
    while (readRecord(in, fields, &broken) || broken) {
        ++line;
        if (broken) {
            std::cerr << "line " << line << ": an unclosed quote; the rest of the file is ignored\n";
            ++refused;
            break;
        }
        if (line == 1 && !fields.empty() && fields[0] == "number")
            continue;
        if (fields.size() == 1 && fields[0].empty())
            continue;
        // A bad record is reported and counted while the rest go on; entries already stored stay
        // stored.
        try {
            if (fields.size() < 2 || fields.size() > 5)
                throw std::runtime_error("expected number,name[,kind[,addresses[,badges]]]");
            // Missing trailing columns become empty strings, so a record of just number and name
            // can be read up to fields[4] below.
            fields.resize(5);
            DirectoryEntry entry{e164(phones, config, fields[0]), fields[1], fields[2], {}, {}};
            for (const std::string &a : split(fields[3], ';'))
                entry.addresses.push_back(address(a));
            entry.badges = split(fields[4], ';');
            store.putDirectoryEntry(entry);
            ++imported;
        } catch (const std::runtime_error &e) {
            std::cerr << "line " << line << ": " << e.what() << "\n";
            ++refused;
        }
    }
    std::cerr << "Imported " << imported << " entries; " << refused << " refused.\n";
    return refused == 0 ? 0 : 1;
}

} // namespace

int runAdminCommand(const Config &config, Store &store, const PhoneAnalyzer &phones)
{
    const std::string &command = config.command;
    if (command == "init") {
        // The store comes in already open, so this command has only its state to report.
        std::cerr << "Database " << describeDatabase(config.database) << " at schema version " << store.schemaVersion()
                  << ".\n";
        return 0;
    }
    if (command == "user-add") {
        const std::string token = makeToken();
        // The store is given the hash alone, so the token printed below cannot be read back from
        // it later.
        const std::int64_t id = store.createUser(required(config, "name"), hashToken(token));
        std::cerr << "Created user " << id << ". Its access token follows; it is not stored and is shown only once.\n";
        std::cout << token << std::endl;
        return 0;
    }
    if (command == "user-token") {
        const std::string token = makeToken();
        // A false result means no such user; the new token is then dropped without being printed.
        if (!store.setUserToken(count(required(config, "user"), "--user"), hashToken(token)))
            throw std::runtime_error("There is no user " + config.option("user") + ".");
        std::cerr << "New access token for user " << config.option("user") << " (shown only once):\n";
        std::cout << token << std::endl;
        return 0;
    }
    if (command == "directory-add") {
        // Braced initialisers are evaluated left to right, so a bad number is reported before a
        // missing name.
        DirectoryEntry entry{e164(phones, config, required(config, "number")),
                             required(config, "name"),
                             config.option("kind"),
                             {},
                             config.all("badge")};
        for (const std::string &a : config.all("address"))
            entry.addresses.push_back(address(a));
        store.putDirectoryEntry(entry);
        std::cerr << "Directory entry " << entry.number << " saved.\n";
        return 0;
    }
    if (command == "directory-import")
        return importDirectory(config, store, phones);
    if (command == "spam-add") {
        const std::int64_t daysAgo = count(config.option("days-ago", "0"), "--days-ago");
        // The time is in Unix seconds: --days-ago 2 records the report 172800 seconds before now.
        const SpamReport report{e164(phones, config, required(config, "number")),
                                reportCategory(store, required(config, "category")),
                                std::int64_t(std::time(nullptr)) - daysAgo * 86400};
        store.addSpamReport(report);
        std::cerr << "Spam report on " << report.number << " recorded.\n";
        return 0;
    }
    if (command == "spam-category-add")
        return addSpamCategory(config, store);
    if (command == "pictures-import")
        return importPictures(config, store);
    if (command == "set-minimum-version") {
        if (config.positional.size() != 1)
            throw std::runtime_error("set-minimum-version takes one version, such as 1.1.");
        store.setSetting("minimum_version", config.positional.front());
        std::cerr << "Versions below " << config.positional.front() << " are now refused.\n";
        return 0;
    }
    // Status 2 sets an unknown command apart from an import that left something out, which returns
    // 1.
    std::cerr << "Unknown command " << command << ".\n\n" << usage();
    return 2;
}

} // namespace rovuder::service
