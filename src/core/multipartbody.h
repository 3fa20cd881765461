#pragma once

#include <QFile>
#include <QIODevice>

#include <memory>

namespace rovuder {

// The body of a picture upload: one file part between its head and tail, read from the file as
// it is sent, never loaded whole.
class MultipartBody : public QIODevice
{
    Q_OBJECT
public:
    static constexpr int boundaryLength = 70;
    static constexpr QLatin1StringView boundaryPrefix{"rovuder-form-bound-"};

    // A fresh boundary: the prefix and random characters from letters, digits and "+_-.".
    static QByteArray makeBoundary();
    // The file name as the part's header writes it: line breaks as %0D%0A, quotes as %22.
    static QByteArray escapeFileName(const QString &name);

    // Opens the file; nullptr (and error) when it cannot be found or read.
    static std::unique_ptr<MultipartBody> create(const QString &path, const QByteArray &boundary, QString *error);

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    MultipartBody() = default;

    QByteArray m_head;
    QFile m_file;
    qint64 m_fileSize = 0;
    QByteArray m_tail;
};

} // namespace rovuder
