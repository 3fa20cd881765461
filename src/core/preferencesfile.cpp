/*
 * Reads, writes and locks the preferences document on disk, and fingerprints the file so that
 * callers can notice a change. read() pairs the parsed document with the identity of the file it
 * came from; write() replaces the file through a temporary one. Neither takes the lock: a caller
 * that reads, modifies and writes must hold the one from tryLock() throughout. Failures come back
 * as a status or a text.
 */
#include "core/preferencesfile.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLockFile>
#include <QSaveFile>
#include <QThread>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace rovuder::preferencesfile {

namespace {

// Long enough for a writer that was caught midway to finish, short enough to go unnoticed.
constexpr int rereadDelayMs = 100;

// One pass over the file before any parsing: Ok here means only that the bytes were read.
struct Attempt {
    ReadResult::Status status;
    QByteArray bytes;
    QString reason;
    Identity identity;
};

Attempt readOnce(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {ReadResult::Missing, {}, {}, identify(path)};
    if (!file.open(QIODevice::ReadOnly))
        return {ReadResult::Unreadable, {}, file.errorString(), identify(path)};
    // Taken before the bytes are read: a write in place during the read then leaves an identity
    // that no longer matches the file, and a later comparison notices it.
    const Identity identity = identify(path);
    if (file.size() > maxBytes)
        return {ReadResult::Unparsable, {}, QStringLiteral("larger than %1 bytes").arg(maxBytes), identity};
    // The file may have grown since the size check. Asking for one byte more than allowed tells a
    // file of exactly maxBytes from a larger one.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes)
        return {ReadResult::Unparsable, {}, QStringLiteral("larger than %1 bytes").arg(maxBytes), identity};
    return {ReadResult::Ok, bytes, {}, identity};
}

bool ensureFolder(const QString &path, QString *error)
{
    // The folder is the owner's alone: what it holds may include a token.
    const QString folder = QFileInfo(path).absolutePath();
    if (QFileInfo(folder).isDir())
        return true;
    // Only the parents are made here, with default permissions; the last folder is made separately
    // so that it gets the owner-only ones. An existing folder keeps the permissions it has.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // mkdir also fails when another process has just created the folder, hence the second isDir().
    if (QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)
        || QFileInfo(folder).isDir())
        return true;
    *error = QStringLiteral("the folder %1 cannot be created").arg(folder);
    return false;
}

// QLockFile removes a stale lock only while it holds "<lock>.rmlock", a lock of its own whose
// stale time is Qt's fixed 30 s. A writer killed between creating that file and writing its id
// leaves it empty, and every writer would then wait 30 s: it is held for microseconds, so one
// older than our own stale time is left over and goes.
void removeStaleRemovalLock(const QString &lock)
{
    const QFileInfo removal(lock + QStringLiteral(".rmlock"));
    if (removal.exists() && removal.lastModified().msecsTo(QDateTime::currentDateTime()) > staleLockMs)
        QFile::remove(removal.filePath());
}

} // namespace

Identity identify(const QString &path)
{
    Identity id;
#ifdef Q_OS_LINUX
    struct stat st;
    // A failed stat leaves the defaults (exists false, size -1), so two looks at a missing file
    // compare equal.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#else
    // Device and inode stay 0 here, so a rewrite shows only in size and times, which are
    // milliseconds scaled to nanoseconds.
    const QFileInfo info(path);
    if (!info.exists())
        return id;
    id.exists = true;
    id.size = info.size();
    id.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
    id.changedNs = info.metadataChangeTime().toMSecsSinceEpoch() * 1000000;
#endif
    return id;
}

ReadResult read(const QString &path)
{
    ReadResult result;
    // Only a document that fails to parse gets the second try; a missing, unreadable or oversized
    // file returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0)
            QThread::msleep(rereadDelayMs);
        const Attempt got = readOnce(path);
        if (got.status != ReadResult::Ok) {
            result = {got.status, {}, got.reason, got.identity};
            return result;
        }
        result = parse(got.bytes);
        // parse() replaces the whole result, so the identity has to be set after it.
        result.identity = got.identity;
        if (result.status == ReadResult::Ok)
            return result;
    }
    return result;
}

ReadResult parse(const QByteArray &bytes)
{
    ReadResult result;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    // A text such as [1] parses without an error yet is no object, which is why there are two
    // reasons below.
    if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
        result.status = ReadResult::Ok;
        result.document = doc.object();
        return result;
    }
    result.status = ReadResult::Unparsable;
    result.reason =
        parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not a JSON object");
    return result;
}

QString write(const QString &path, const QJsonObject &document)
{
    QString error;
    if (!ensureFolder(path, &error))
        return error;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // A token left by earlier installations may live here: owner only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result is not checked here because QSaveFile remembers a failed write and makes commit()
    // fail, leaving the old file in place.
    file.write(QJsonDocument(document).toJson(QJsonDocument::Indented));
    if (!file.commit())
        return file.errorString();
    return {};
}

QString lockPath(const QString &path) { return path + QStringLiteral(".lock"); }

// The lock lasts as long as the returned object, whose destructor releases it.
std::unique_ptr<QLockFile> tryLock(const QString &path, int timeoutMs, QString *error)
{
    if (!ensureFolder(path, error))
        return nullptr;
    auto lock = std::make_unique<QLockFile>(lockPath(path));
    lock->setStaleLockTime(staleLockMs);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        removeStaleRemovalLock(lockPath(path));
        // Waiting in slices of at most 100 ms lets the leftover check run between them. A timeout
        // of 250 gives waits of about 100, 100 and 50 ms, then a last try with 0; a timeout of 0
        // gives one try. The clamp matters because QLockFile takes a negative timeout as waiting
        // forever.
        const int remaining = int(std::max<qint64>(0, timeoutMs - clock.elapsed()));
        if (lock->tryLock(std::min(remaining, 100)))
            return lock;
        if (lock->error() != QLockFile::LockFailedError || remaining == 0)
            break;
    }
    switch (lock->error()) {
    // *error stays untouched here: null with an empty error means someone else holds the lock, so
    // callers should pass in an empty string.
    case QLockFile::LockFailedError: break;
    case QLockFile::PermissionError:
        *error = QStringLiteral("the lock file %1 cannot be created").arg(lockPath(path));
        break;
    default: *error = QStringLiteral("the lock file %1 cannot be used").arg(lockPath(path)); break;
    }
    return nullptr;
}

} // namespace rovuder::preferencesfile
