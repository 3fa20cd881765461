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
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace rovuder::service {

namespace {

constexpr const char *mediaPrefix = "/media/";

Response unauthorized()
{
    Response r = ServiceContext::failure(401, "Authentication required: send a valid access token.");
    r.headers.emplace_back("WWW-Authenticate", "Token");
    return r;
}

constexpr std::string_view tokenScheme = "Token ";

bool hasTokenForm(std::string_view header)
{
    return header.size() > tokenScheme.size() && header.size() <= 512 && header.substr(0, tokenScheme.size()) == tokenScheme;
}

// The user that the request's "Authorization: Token …" names, if any.
std::optional<User> authenticate(ServiceContext &context, const Request &request)
{
    if (!hasTokenForm(request.authorization))
        return std::nullopt;
    return context.store().userByToken(hashToken(std::string_view(request.authorization).substr(tokenScheme.size())));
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

// An open file that closes with its owner.
class FileHandle
{
public:
    explicit FileHandle(int fd = -1) : m_fd(fd) {}
    FileHandle(FileHandle &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileHandle &operator=(FileHandle &&other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~FileHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// A write lock on the whole file, held by the open file (not the process) and dropped by the
// kernel when the file is closed, also when its process is killed.
bool lockFile(int fd, bool wait)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int result;
    do {
        result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Written beside its final name and renamed into place, so a picture is never seen half-written.
// The returned handle keeps the file locked: until it is closed (once the profile that uses the
// picture is recorded), the start-up sweep of any instance leaves the file alone.
FileHandle storeFile(const std::filesystem::path &dir, const std::string &name, std::string_view data)
{
    const std::filesystem::path temporary = dir / ("." + name + ".part");
    FileHandle file;
    // A sweep may remove the new file between its creation and its lock: then it is made again.
    for (int attempt = 0;; ++attempt) {
        FileHandle made(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        if (made.fd() < 0)
            throw std::runtime_error(std::string("picture create failed: ") + std::strerror(errno));
        if (!lockFile(made.fd(), true)) {
            ::unlink(temporary.c_str());
            throw std::runtime_error(std::string("picture lock failed: ") + std::strerror(errno));
        }
        struct stat status;
        if (::fstat(made.fd(), &status) != 0) {
            ::unlink(temporary.c_str());
            throw std::runtime_error(std::string("picture stat failed: ") + std::strerror(errno));
        }
        if (status.st_nlink > 0) {
            file = std::move(made);
            break;
        }
        if (attempt == 3)
            throw std::runtime_error("picture removed while being made");
    }
    try {
        writeAll(file.fd(), data);
        if (::fsync(file.fd()) != 0)
            throw std::runtime_error("picture sync failed");
        if (::rename(temporary.c_str(), (dir / name).c_str()) != 0)
            throw std::runtime_error("picture rename failed");
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (const FileHandle folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.fd() >= 0)
        ::fsync(folder.fd());
    return file;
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

// Sent as it is read: a picture never sits whole in memory however many read it at once.
std::shared_ptr<OpenFile> openPicture(const std::filesystem::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<OpenFile>(fd, std::uint64_t(status.st_size));
}

} // namespace

int sweepUploads(ServiceContext &context)
{
    // What a killed writer leaves: a half-written upload, or a whole one that no profile came to
    // use. A writer keeps its file locked until the profile is recorded, so a file that can be
    // locked here is left over, however new; one that cannot is another instance's upload in
    // progress (instances may share the folder) and stays.
    int removed = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(context.settings().uploadsDir, ec)) {
        const std::string name = entry.path().filename().string();
        const bool partial = name.starts_with(".") && name.ends_with(".part");
        if (!partial && !isPictureName(name))
            continue;
        const FileHandle file(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (file.fd() < 0 || !lockFile(file.fd(), false))
            continue;
        if ((partial || !context.store().pictureInUse(name)) && ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

void addProfileRoutes(Router &router, ServiceContext &context)
{
    router.setTokenCheck([&context](const Request &header, std::function<void(std::optional<Response>)> done) {
        if (!hasTokenForm(header.authorization))
            return done(unauthorized());
        context.offload([done](Response refusal) { done(std::move(refusal)); },
                        [&context, header, done](Respond &) {
                            if (authenticate(context, header))
                                done(std::nullopt);
                            else
                                done(unauthorized());
                        });
    });

    router.add("GET", "/api/get-profile", [&context](Request &&request, Respond respond) {
        context.offload(respond, [&context, request = std::move(request)](Respond &done) {
            const std::optional<User> user = authenticate(context, request);
            if (!user)
                return done(unauthorized());
            done(ServiceContext::reply(
                200, {{"success", "1"}, {"message", "Profile loaded"}, {"data", profileData(context, *user)}}));
        });
    }, 0, true);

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
    }, 0, true);

    const std::size_t uploadLimit = context.settings().image.maxBytes + 64 * 1024;
    router.add(
        "POST", "/api/update-profile",
        [&context](Request &&request, Respond respond) {
            context.offloadPicture(respond, [&context, request = std::move(request)](Respond &done) {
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
                std::optional<std::string> previous;
                {
                    // Locked until recorded: a sweep never takes it for a leftover.
                    const FileHandle written = storeFile(dir, name, file->data);
                    try {
                        previous = context.store().setPicture(user->id, name);
                    } catch (...) {
                        std::filesystem::remove(dir / name);
                        throw;
                    }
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
        uploadLimit, true);

    // Pictures are published under names nobody can guess; only a picture in use is served.
    router.addPrefix("GET", mediaPrefix, [&context](Request &&request, Respond respond) {
        context.offload(respond, [&context, path = request.path](Respond &done) {
            const std::string name = path.substr(std::strlen(mediaPrefix));
            if (!isPictureName(name) || !context.store().pictureInUse(name))
                return done(ServiceContext::failure(404, "There is no such picture."));
            auto file = openPicture(std::filesystem::path(context.settings().uploadsDir) / name);
            if (!file)
                return done(ServiceContext::failure(404, "There is no such picture."));
            Response r;
            r.contentType = name.ends_with(".png") ? "image/png" : "image/jpeg";
            r.file = std::move(file);
            r.headers.emplace_back("Cache-Control", "private, max-age=86400, immutable");
            done(std::move(r));
        });
    });
}

} // namespace rovuder::service
