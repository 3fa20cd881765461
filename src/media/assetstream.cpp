#include "media/assetstream.h"

#include "media/mpvapi.h"

#include <QDir>
#include <QFile>
#include <QMutex>

namespace rovuder {
namespace {

QMutex g_rootLock;
QString g_root = QStringLiteral(":/");

QFile *file(void *cookie) { return static_cast<QFile *>(cookie); }

int64_t readAsset(void *cookie, char *buffer, uint64_t size)
{
    // At most 1 MiB a call: a request for 5,000,000 bytes gets up to 1,048,576, and libmpv asks
    // again for the rest. Capping before the cast also keeps a huge size from turning negative.
    const qint64 n = file(cookie)->read(buffer, qint64(qMin<uint64_t>(size, 1u << 20)));
    return n < 0 ? -1 : n;
}

int64_t seekAsset(void *cookie, int64_t offset)
{
    return file(cookie)->seek(offset) ? offset : int64_t(MPV_ERROR_GENERIC);
}

int64_t assetSize(void *cookie) { return file(cookie)->size(); }

void closeAsset(void *cookie) { delete file(cookie); }

// Runs on libmpv's demuxer thread.
int openAsset(void *, char *uri, mpv_stream_cb_info *info)
{
    const QString path = AssetStream::resolve(QString::fromUtf8(uri));
    if (path.isEmpty())
        return MPV_ERROR_LOADING_FAILED;
    auto *asset = new QFile(path);
    if (!asset->open(QIODevice::ReadOnly)) {
        // libmpv calls close_fn only after a successful open, so a failed one must free the file
        // here.
        delete asset;
        return MPV_ERROR_LOADING_FAILED;
    }
    info->cookie = asset;
    info->read_fn = readAsset;
    info->seek_fn = seekAsset;
    info->size_fn = assetSize;
    info->close_fn = closeAsset;
    return 0;
}

} // namespace

void AssetStream::registerOn(mpv_handle *handle)
{
    if (const MpvApi *api = MpvApi::get())
        api->streamCbAddRo(handle, scheme, nullptr, openAsset);
}

void AssetStream::setRoot(const QString &root)
{
    QMutexLocker lock(&g_rootLock);
    // resolve() appends straight to the root, hence the closing slash.
    g_root = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

QString AssetStream::root()
{
    QMutexLocker lock(&g_rootLock);
    return g_root;
}

QString AssetStream::resolve(const QString &address)
{
    const QString prefix = QString::fromLatin1(scheme) + QStringLiteral("://");
    if (!address.startsWith(prefix))
        return {};
    // Cleaned before it is checked, so that a climb in mid-path moves to the front: "a/../../b"
    // becomes "../b" and is refused, while "a/../b" becomes "b".
    const QString relative = QDir::cleanPath(address.mid(prefix.size()));
    if (relative.isEmpty() || relative == QLatin1String(".") || relative.startsWith(QLatin1Char('/'))
        || relative == QLatin1String("..") || relative.startsWith(QLatin1String("../")) || relative.contains(QChar(0)))
        return {};
    return root() + relative;
}

} // namespace rovuder
