#include "bodies.h"
#include "handlers.h"
#include "imagecheck.h"
#include "router.h"
#include "servicecontext.h"
#include "store.h"
#include "tokens.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace rovuder::service {

namespace {

constexpr const char *mediaPrefix = "/media/";

Response unauthorized()
{
    Response r = ServiceContext::failure(401, "Authentication required: send a valid access token.");
    r.headers.emplace_back("WWW-Authenticate", "Token");
    return r;
}

// The user that the request's "Authorization: Token …" names, if any.
std::optional<User> authenticate(ServiceContext &context, const Request &request)
{
    constexpr std::string_view scheme = "Token ";
    const std::string_view header = request.authorization;
    if (header.size() <= scheme.size() || header.size() > 512 || header.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    return context.store().userByToken(hashToken(header.substr(scheme.size())));
}

nlohmann::ordered_json profileData(ServiceContext &context, const User &user)
{
    return {{"customer_name", user.displayName},
            {"profile_image", user.picture ? nlohmann::ordered_json(context.pictureUrl(*user.picture)) : nlohmann::ordered_json()}};
}

std::string randomName(const std::string &extension)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no randomness for a picture name");
    std::string name;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name + "." + extension;
}

void writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("picture write failed: ") + std::strerror(errno));
        data.remove_prefix(std::size_t(n));
    }
}

// Written beside its final name and renamed into place, so a picture is never seen half-written.
void storeFile(const std::filesystem::path &dir, const std::string &name, std::string_view data)
{
    const std::filesystem::path temporary = dir / ("." + name + ".part");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0)
        throw std::runtime_error(std::string("picture create failed: ") + std::strerror(errno));
    try {
        writeAll(fd, data);
        if (::fsync(fd) != 0)
            throw std::runtime_error("picture sync failed");
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("picture rename failed");
    }
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool isPictureName(std::string_view name)
{
    const std::size_t dot = name.find('.');
    if (dot != 32)
        return false;
    for (std::size_t i = 0; i < 32; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    const std::string_view ext = name.substr(33);
    return ext == "png" || ext == "jpg";
}

std::string readFile(const std::filesystem::path &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rbe");
    if (!f)
        return {};
    std::string data;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, n);
    std::fclose(f);
    return data;
}

} // namespace

int sweepUploads(ServiceContext &context)
{
    // What a crash can leave: a half-written upload, or a written one that no profile came to use.
    // Only old files: another instance sharing the folder may be between writing a picture and
    // recording it.
    int removed = 0;
    std::error_code ec;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - uploadSweepAge;
    for (const auto &entry : std::filesystem::directory_iterator(context.settings().uploadsDir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool partial = name.starts_with(".") && name.ends_with(".part");
        std::error_code timeError;
        const auto modified = entry.last_write_time(timeError);
        if (timeError || modified > cutoff)
            continue;
        if (partial || (isPictureName(name) && !context.store().pictureInUse(name))) {
            std::error_code ignored;
            if (std::filesystem::remove(entry.path(), ignored))
                ++removed;
        }
    }
    return removed;
}

void addProfileRoutes(Router &router, ServiceContext &context)
{
    router.add("GET", "/api/get-profile", [&context](Request &&request, Respond respond) {
        context.offload(respond, [&context, request = std::move(request)](Respond &done) {
            const std::optional<User> user = authenticate(context, request);
            if (!user)
                return done(unauthorized());
            done(ServiceContext::reply(
                200, {{"success", "1"}, {"message", "Profile loaded"}, {"data", profileData(context, *user)}}));
        });
    });

    router.add("POST", "/api/update-customer-name", [&context](Request &&request, Respond respond) {
        context.offload(respond, [&context, request = std::move(request)](Respond &done) {
            const std::optional<User> user = authenticate(context, request);
            if (!user)
                return done(unauthorized());
            if (mediaType(request.contentType) != "application/x-www-form-urlencoded")
                return done(ServiceContext::failure(415, "Send the name as form fields."));
            std::string error;
            const auto form = parseForm(request.body, &error);
            if (!form)
                return done(ServiceContext::failure(400, error));
            const std::string *name = form->find("customer_name");
            if (!name)
                return done(ServiceContext::failure(400, "The field customer_name is missing."));
            // NUL is valid UTF-8 but no engine keeps it alike (PostgreSQL refuses it in text).
            if (!isValidUtf8(*name) || name->find('\0') != std::string::npos)
                return done(ServiceContext::failure(400, "The name must be UTF-8 text."));
            if (name->size() > context.settings().maxNameBytes)
                return done(ServiceContext::failure(400, "The name is too long."));
            context.store().setDisplayName(user->id, *name);
            done(ServiceContext::reply(
                200, {{"success", "1"}, {"message", "Name updated"}, {"data", {{"customer_name", *name}}}}));
        });
    });

    const std::size_t uploadLimit = context.settings().image.maxBytes + 64 * 1024;
    router.add(
        "POST", "/api/update-profile",
        [&context](Request &&request, Respond respond) {
            context.offload(respond, [&context, request = std::move(request)](Respond &done) {
                const std::optional<User> user = authenticate(context, request);
                if (!user)
                    return done(unauthorized());
                std::string error;
                const auto parts = parseMultipart(request.contentType, request.body, &error);
                if (!parts)
                    return done(ServiceContext::failure(400, error));
                const MultipartPart *file = nullptr;
                for (const MultipartPart &part : *parts)
                    if (part.name == "profile_image" && !file)
                        file = &part;
                if (!file)
                    return done(ServiceContext::failure(400, "The file part profile_image is missing."));
                const ImageVerdict image = checkImage(file->data, context.settings().image);
                if (!image.ok)
                    return done(ServiceContext::failure(image.tooLarge ? 413 : 415, image.error));

                const std::filesystem::path dir(context.settings().uploadsDir);
                const std::string name = randomName(image.extension);
                storeFile(dir, name, file->data);
                std::optional<std::string> previous;
                try {
                    previous = context.store().setPicture(user->id, name);
                } catch (...) {
                    std::filesystem::remove(dir / name);
                    throw;
                }
                if (previous && isPictureName(*previous) && !context.store().pictureInUse(*previous)) {
                    std::error_code ignored;
                    std::filesystem::remove(dir / *previous, ignored);
                }
                done(ServiceContext::reply(200, {{"success", "1"},
                                                 {"message", "Profile picture updated"},
                                                 {"data", {{"profile_image", context.pictureUrl(name)}}}}));
            });
        },
        uploadLimit);

    // Pictures are published under names nobody can guess; only a picture in use is served.
    router.addPrefix("GET", mediaPrefix, [&context](Request &&request, Respond respond) {
        context.offload(respond, [&context, path = request.path](Respond &done) {
            const std::string name = path.substr(std::strlen(mediaPrefix));
            if (!isPictureName(name) || !context.store().pictureInUse(name))
                return done(ServiceContext::failure(404, "There is no such picture."));
            std::string data = readFile(std::filesystem::path(context.settings().uploadsDir) / name);
            if (data.empty())
                return done(ServiceContext::failure(404, "There is no such picture."));
            Response r;
            r.contentType = name.ends_with(".png") ? "image/png" : "image/jpeg";
            r.body = std::make_shared<const std::string>(std::move(data));
            r.headers.emplace_back("Cache-Control", "private, max-age=86400, immutable");
            done(std::move(r));
        });
    });
}

} // namespace rovuder::service
