#include "store/picturestore.h"
#include "store/store.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace rovuder::service {

namespace {

// The writer's lock on its new file is the file's lock itself.
class LockedFile : public PictureFolder::Pending
{
public:
    explicit LockedFile(FileHandle file) : m_file(std::move(file)) {}

private:
    FileHandle m_file;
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

} // namespace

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

FileHandle::~FileHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

PictureFolder::PictureFolder(std::filesystem::path folder) : m_folder(std::move(folder)) {}

// Written beside its final name and renamed into place, so a picture is never seen half-written.
// The file stays locked until the Pending is dropped: until then the sweep of any instance leaves
// it alone.
std::unique_ptr<PictureFolder::Pending> PictureFolder::put(const std::string &name, std::string_view data)
{
    if (!isPictureName(name))
        throw std::invalid_argument("not a picture name");
    const std::filesystem::path temporary = m_folder / ("." + name + ".part");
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
        if (::rename(temporary.c_str(), (m_folder / name).c_str()) != 0)
            throw std::runtime_error("picture rename failed");
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (const FileHandle folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.fd() >= 0)
        ::fsync(folder.fd());
    return std::make_unique<LockedFile>(std::move(file));
}

void PictureFolder::remove(const std::string &name) noexcept
{
    if (!isPictureName(name))
        return;
    std::error_code ignored;
    std::filesystem::remove(m_folder / name, ignored);
}

// Sent as it is read: a picture never sits whole in memory however many read it at once.
std::optional<OpenedPicture> PictureFolder::open(const std::string &name)
{
    if (!isPictureName(name))
        return std::nullopt;
    FileHandle file(::open((m_folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd() < 0)
        return std::nullopt;
    struct stat status;
    if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0)
        return std::nullopt;
    return OpenedPicture{std::move(file), std::uint64_t(status.st_size)};
}

OpenedPicture PictureFolder::openUnnamed(std::string_view data)
{
    FileHandle file(::open(m_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.fd() < 0)
        throw std::runtime_error(std::string("picture copy failed: ") + std::strerror(errno));
    writeAll(file.fd(), data);
    if (::lseek(file.fd(), 0, SEEK_SET) != 0)
        throw std::runtime_error("picture copy failed");
    return OpenedPicture{std::move(file), data.size()};
}

int PictureFolder::sweep(const std::function<bool(const std::string &name)> &inUse)
{
    // A writer keeps its file locked until the profile is recorded, so a file that can be locked
    // here is left over, however new; one that cannot is another instance's upload in progress
    // (instances may share the folder) and stays.
    int removed = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(m_folder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool partial = name.starts_with(".") && name.ends_with(".part");
        if (!partial && !isPictureName(name))
            continue;
        const FileHandle file(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (file.fd() < 0 || !lockFile(file.fd(), false))
            continue;
        if ((partial || !inUse(name)) && ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

std::string pictureContentType(std::string_view name) { return name.ends_with(".png") ? "image/png" : "image/jpeg"; }

FilePictureStore::FilePictureStore(Store &store, std::filesystem::path folder)
    : m_store(store), m_folder(std::move(folder))
{}

void FilePictureStore::publish(std::int64_t userId, const std::string &name, std::string_view data)
{
    std::optional<std::string> previous;
    {
        // Pending until recorded: a sweep never takes it for a leftover.
        const auto pending = m_folder.put(name, data);
        try {
            previous = m_store.setPicture(userId, name);
        } catch (...) {
            m_folder.remove(name);
            throw;
        }
    }
    if (previous && isPictureName(*previous) && !m_store.pictureInUse(*previous))
        m_folder.remove(*previous);
}

std::optional<OpenedPicture> FilePictureStore::open(const std::string &name) { return m_folder.open(name); }

int FilePictureStore::sweep()
{
    return m_folder.sweep([this](const std::string &name) { return m_store.pictureInUse(name); });
}

DatabasePictureStore::DatabasePictureStore(Store &store, std::filesystem::path cacheFolder)
    : m_store(store), m_cache(std::move(cacheFolder))
{
    if (!m_store.keepsPictures())
        throw std::invalid_argument("this database keeps no pictures");
}

void DatabasePictureStore::publish(std::int64_t userId, const std::string &name, std::string_view data)
{
    if (!isPictureName(name))
        throw std::invalid_argument("not a picture name");
    const auto previous = m_store.setPictureWithBytes(userId, name, pictureContentType(name), data);
    if (previous && *previous != name)
        m_cache.remove(*previous); // other instances' copies go at their next start; none is served
}

std::optional<OpenedPicture> DatabasePictureStore::open(const std::string &name)
{
    if (!isPictureName(name))
        return std::nullopt;
    if (auto cached = m_cache.open(name))
        return cached;
    // One database read per picture however many ask at once; other pictures are not held up.
    std::lock_guard lock(m_filling[std::hash<std::string>{}(name) % m_filling.size()]);
    if (auto cached = m_cache.open(name))
        return cached;
    const std::optional<std::string> bytes = m_store.pictureBytes(name);
    if (!bytes || bytes->empty())
        return std::nullopt;
    try {
        m_cache.put(name, *bytes);
        if (auto cached = m_cache.open(name))
            return cached;
    } catch (const std::exception &) {
        // Not kept (a full disk, a folder shared by mistake): this viewer still gets the picture.
    }
    return m_cache.openUnnamed(*bytes);
}

int DatabasePictureStore::sweep()
{
    // Copies of pictures no profile uses any more, and half-written ones.
    return m_cache.sweep([this](const std::string &name) { return m_store.pictureInUse(name); });
}

} // namespace rovuder::service
