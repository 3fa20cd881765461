#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

class QLockFile;

namespace rovuder::preferencesfile {

// Larger than any real preferences document by far; a bigger file is not one.
inline constexpr qint64 maxBytes = 4 * 1024 * 1024;

// What identifies one version of the file on disk. Atomic writes give a new inode, writes in
// place a new change time, so a rewrite is noticed even with the same size and modification time.
struct Identity {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool operator==(const Identity &) const = default;
};
Identity identify(const QString &path);

struct ReadResult {
    enum Status { Missing, Ok, Unreadable, Unparsable };
    Status status = Missing;
    QJsonObject document;
    // Why the file is Unreadable or Unparsable.
    QString reason;
    Identity identity;
};
// What a file's bytes hold: Ok and the document, or Unparsable and why (no identity).
ReadResult parse(const QByteArray &bytes);

// Reads the document. One that does not parse is read again once, a moment later, in case
// another program was caught writing it.
ReadResult read(const QString &path);

// Writes atomically (temporary file + rename), readable by the owner only, in a folder of the
// owner's own. Empty on success, else why not.
QString write(const QString &path, const QJsonObject &document);

// The advisory lock that every writer of the document holds around read-modify-write.
QString lockPath(const QString &path);
// A holder that died is noticed by its process id at once, but one killed between creating the
// lock file and writing its id into it leaves a file with no id: such a file counts as stale
// after this long. Writers hold the lock for milliseconds.
inline constexpr int staleLockMs = 5000;
// Creates the folder if needed (it must exist for the lock file) and tries the lock once.
// Null when someone else holds it; *error is set when it cannot be taken at all.
std::unique_ptr<QLockFile> tryLock(const QString &path, int timeoutMs, QString *error);

} // namespace rovuder::preferencesfile
