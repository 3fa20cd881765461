#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// Where profile pictures' bytes are kept; the profile records only a picture's name. Safe to use
// from several threads and several instances at once; failures throw.
class PictureStore
{
public:
    // Held by the writer of a new picture until the profile that uses it is recorded: until then
    // no sweep takes the picture for a leftover.
    class Pending
    {
    public:
        virtual ~Pending() = default;
    };

    virtual ~PictureStore() = default;
    // Keeps data under name, whole or not at all.
    virtual std::unique_ptr<Pending> put(const std::string &name, std::string_view data) = 0;
    virtual void remove(const std::string &name) noexcept = 0;
    virtual std::optional<OpenedPicture> open(const std::string &name) = 0;
    // Removes what a killed writer left (half-written pictures, pictures that inUse says no
    // profile uses) and no running writer holds; returns how many.
    virtual int sweep(const std::function<bool(const std::string &name)> &inUse) = 0;
};

// Pictures as files in one folder, which several instances on one machine may share.
class FilePictureStore : public PictureStore
{
public:
    explicit FilePictureStore(std::filesystem::path folder);

    std::unique_ptr<Pending> put(const std::string &name, std::string_view data) override;
    void remove(const std::string &name) noexcept override;
    std::optional<OpenedPicture> open(const std::string &name) override;
    int sweep(const std::function<bool(const std::string &name)> &inUse) override;

private:
    std::filesystem::path m_folder;
};

} // namespace rovuder::service
