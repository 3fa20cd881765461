/*
 * Collects an inner reply completely before its reader may have any of it. Arriving bytes go
 * through take into m_data; when the inner reply ends, innerFinished has checkPicture look at them
 * and goes on to finish or fail. Both set m_done, which makes later events from the inner reply
 * count for nothing and opens bytesAvailable and readData. After fail the buffer is empty, so the
 * reader meets an error and no data.
 */
#include "app/pictures/boundedpicturereply.h"

#include <QBuffer>
#include <QImageReader>
#include <QTimer>

namespace rovuder {

BoundedPictureReply::BoundedPictureReply(QNetworkReply *inner, QObject *parent) : QNetworkReply(parent), m_inner(inner)
{
    setRequest(inner->request());
    setUrl(inner->url());
    setOperation(inner->operation());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    connect(inner, &QNetworkReply::metaDataChanged, this, &BoundedPictureReply::copyMetaData);
    connect(inner, &QIODevice::readyRead, this, &BoundedPictureReply::take);
    connect(inner, &QNetworkReply::downloadProgress, this, &QNetworkReply::downloadProgress);
    connect(inner, &QNetworkReply::finished, this, &BoundedPictureReply::innerFinished);
}

BoundedPictureReply::BoundedPictureReply(const QNetworkRequest &request, const QString &why, QObject *parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::GetOperation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Whoever asked connects to the signals after this returns.
    QTimer::singleShot(0, this, [this, why] { fail(ProtocolUnknownError, why); });
}

BoundedPictureReply::~BoundedPictureReply()
{
    // Null once the manager has deleted the inner reply, which can happen before this destructor
    // runs.
    if (m_inner) {
        m_inner->disconnect(this);
        m_inner->deleteLater();
    }
}

void BoundedPictureReply::copyMetaData()
{
    if (m_done)
        return;
    setUrl(m_inner->url());
    for (const QNetworkRequest::Attribute a :
         {QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute})
        setAttribute(a, m_inner->attribute(a));
    for (const auto &[name, value] : m_inner->rawHeaderPairs())
        setRawHeader(name, value);
    const QVariant declared = m_inner->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && declared.toLongLong() > maxBytes)
        return fail(UnknownContentError,
                    QStringLiteral("The picture is larger than %1 bytes and was refused").arg(maxBytes));
    Q_EMIT metaDataChanged();
}

void BoundedPictureReply::take()
{
    if (m_done)
        return;
    m_data += m_inner->readAll();
    // Counts what has really arrived, because a reply may declare no length at all.
    if (m_data.size() > maxBytes)
        fail(UnknownContentError, QStringLiteral("The picture is larger than %1 bytes and was refused").arg(maxBytes));
}

void BoundedPictureReply::innerFinished()
{
    if (m_done)
        return;
    // Fetches bytes still unread at the end. They may pass the limit and make take fail, hence the
    // second look at m_done.
    take();
    if (m_done)
        return;
    if (m_inner->error() != NoError)
        return fail(m_inner->error(), m_inner->errorString());
    const QString refusal = checkPicture();
    if (!refusal.isEmpty())
        return fail(UnknownContentError, refusal);
    finish();
}

QString BoundedPictureReply::checkPicture() const
{
    QBuffer buffer;
    buffer.setData(m_data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead())
        return QStringLiteral("The reply is not a picture");
    // The header alone: nothing is decoded here.
    const QSize size = reader.size();
    if (!size.isValid())
        return QStringLiteral("The picture does not tell its size and was refused");
    // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which does not fit a 32-bit int.
    if (qint64(size.width()) * size.height() > maxPixels)
        return QStringLiteral("The picture has more than %1 pixels and was refused").arg(maxPixels);
    return {};
}

void BoundedPictureReply::fail(NetworkError code, const QString &why)
{
    if (m_done)
        return;
    m_data.clear();
    if (m_inner) {
        // Disconnected first, because abort makes the inner reply emit finished, and that would
        // enter innerFinished while m_done is still false.
        m_inner->disconnect(this);
        m_inner->abort();
    }
    setError(code, why);
    // Error and state are set before the signals go out, so that a slot asking the reply sees it
    // as finished.
    m_done = true;
    setFinished(true);
    Q_EMIT errorOccurred(code);
    Q_EMIT finished();
}

void BoundedPictureReply::finish()
{
    m_done = true;
    setFinished(true);
    // The one readyRead the reader gets, sent when all the bytes can be read at once.
    if (!m_data.isEmpty())
        Q_EMIT readyRead();
    Q_EMIT finished();
}

void BoundedPictureReply::abort() { fail(OperationCanceledError, QStringLiteral("Operation canceled")); }

void BoundedPictureReply::close()
{
    // Closing early cancels the download; once done, there is nothing left to stop.
    if (!m_done)
        abort();
    QNetworkReply::close();
}

qint64 BoundedPictureReply::bytesAvailable() const
{
    // Nothing is readable before the whole picture has passed the checks.
    return (m_done ? m_data.size() - m_read : 0) + QNetworkReply::bytesAvailable();
}

qint64 BoundedPictureReply::readData(char *data, qint64 maxSize)
{
    // Zero means nothing yet, while the -1 below marks the end of the data.
    if (!m_done)
        return 0;
    const qint64 n = qMin(maxSize, qint64(m_data.size()) - m_read);
    if (n <= 0)
        return -1;
    memcpy(data, m_data.constData() + m_read, size_t(n));
    m_read += n;
    return n;
}

} // namespace rovuder
