#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

namespace rovuder {

// A picture download that hands its bytes on only when they are a picture within bounds: at most
// maxBytes (checked on the declared length and while the bytes arrive) and at most maxPixels
// (read from the picture's header, before anything is decoded). Anything else finishes with an
// error and no data, so the toolkit's decoder never sees it.
class BoundedPictureReply : public QNetworkReply
{
    Q_OBJECT
public:
    static constexpr qint64 maxBytes = 20 * 1024 * 1024;
    // Above any screen (8K is 33 million), and the service's own limit for an upload.
    static constexpr qint64 maxPixels = 40'000'000;

    // Takes over inner, which stays the manager's child: the manager's destructor deletes every
    // reply below it, so a reply owning another would be deleted twice.
    explicit BoundedPictureReply(QNetworkReply *inner, QObject *parent = nullptr);
    // A request refused before it was sent; finishes with why on a later turn of the event loop.
    BoundedPictureReply(const QNetworkRequest &request, const QString &why, QObject *parent = nullptr);
    ~BoundedPictureReply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void copyMetaData();
    void take();
    void innerFinished();
    // Why the bytes are not a picture to decode; empty when they are.
    QString checkPicture() const;
    void fail(NetworkError code, const QString &why);
    void finish();

    QPointer<QNetworkReply> m_inner;
    QByteArray m_data;
    qint64 m_read = 0;
    bool m_done = false;
};

} // namespace rovuder
