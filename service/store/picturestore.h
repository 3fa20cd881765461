#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rovuder::service {

// Whether name is one the service gives pictures: 32 lower-case hex digits and .png or .jpg.
bool isPictureName(std::string_view name);

// An open file descriptor that closes with its owner.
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
    ~FileHandle();
    int fd() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A stored picture opened for sending.
struct OpenedPicture {
    FileHandle file;
    std::uint64_t size = 0;
};

class Store;

// A folder of pictures, which several instances on one machine may share. Failures throw.
class PictureFolder
{
public:
    // Held by the writer of a new picture until the profile that uses it is recorded: until then
    // no sweep takes the picture for a leftover.
    class Pending
    {
    public:
        virtual ~Pending() = default;
    };

    explicit PictureFolder(std::filesystem::path folder);

    // Keeps data under name, whole or not at all.
    std::unique_ptr<Pending> put(const std::string &name, std::string_view data);
    void remove(const std::string &name) noexcept;
    std::optional<OpenedPicture> open(const std::string &name);
    // data in a file of the folder that has no name: gone when closed, never seen by a sweep.
    OpenedPicture openUnnamed(std::string_view data);
    // Removes what a killed writer left (half-written pictures, pictures that inUse says no
    // profile uses) and no running writer holds; returns how many.
    int sweep(const std::function<bool(const std::string &name)> &inUse);

private:
    std::filesystem::path m_folder;
};

// Where profile pictures' bytes are kept; the profile records only a picture's name. Safe to use
// from several threads and several instances at once; failures throw.
class PictureStore
{
public:
    virtual ~PictureStore() = default;
    // Keeps data under name and makes it the user's picture, the one it replaces removed: the
    // profile never names a picture that is not kept whole.
    virtual void publish(std::int64_t userId, const std::string &name, std::string_view data) = 0;
    // The bytes of a picture; whether a profile still uses it is the caller's to ask.
    virtual std::optional<OpenedPicture> open(const std::string &name) = 0;
    // Removes what a killed instance left behind; returns how many.
    virtual int sweep() = 0;
};

// Pictures as files in the uploads folder, which every instance shares: one machine.
class FilePictureStore : public PictureStore
{
public:
    FilePictureStore(Store &store, std::filesystem::path folder);

    void publish(std::int64_t userId, const std::string &name, std::string_view data) override;
    std::optional<OpenedPicture> open(const std::string &name) override;
    int sweep() override;

private:
    Store &m_store;
    PictureFolder m_folder;
};

// Pictures in the database (which must keep them), so that instances on several machines share
// nothing else. Each instance keeps what it serves in a folder of its own, as the bytes behind a
// name never change: a picture is read from the database once per instance, and a slow viewer
// holds a file, not the picture in memory.
class DatabasePictureStore : public PictureStore
{
public:
    DatabasePictureStore(Store &store, std::filesystem::path cacheFolder);

    void publish(std::int64_t userId, const std::string &name, std::string_view data) override;
    std::optional<OpenedPicture> open(const std::string &name) override;
    int sweep() override;

private:
    Store &m_store;
    PictureFolder m_cache;
    std::array<std::mutex, 16> m_filling; // by the name's hash
};

// The content type a picture's name stands for.
std::string pictureContentType(std::string_view name);

} // namespace rovuder::service
