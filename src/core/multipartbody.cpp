/*
 * Presents a picture upload as one seekable stream of three stretches: a head in memory, the
 * file's bytes, and a tail in memory. create() settles the three lengths before it opens the
 * device, and readData() maps a position to the stretch it falls in. The boundary is passed in
 * because the request's content type has to name the same one.
 */
#include "core/multipartbody.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cstring>

namespace rovuder {

QByteArray MultipartBody::makeBoundary()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+_-.";
    QByteArray boundary(boundaryPrefix.data(), boundaryPrefix.size());
    QRandomGenerator *random = QRandomGenerator::system();
    // The prefix takes 19 of the 70 characters, so 51 random ones follow. sizeof counts the
    // terminating NUL; the - 1 keeps it from being drawn.
    while (boundary.size() < boundaryLength)
        boundary.append(alphabet[random->bounded(int(sizeof alphabet - 1))]);
    return boundary;
}

QByteArray MultipartBody::escapeFileName(const QString &name)
{
    QByteArray in = name.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // CR LF and a lone CR both give a single %0D%0A: the LF of a pair is skipped, or "a\r\nb"
        // would get two breaks.
        if (c == '\r') {
            out += "%0D%0A";
            if (i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "%0D%0A";
        } else if (c == '"') {
            out += "%22";
        } else {
            out += c;
        }
    }
    return out;
}

std::unique_ptr<MultipartBody> MultipartBody::create(const QString &path, const QByteArray &boundary, QString *error)
{
    std::unique_ptr<MultipartBody> body(new MultipartBody);
    body->m_file.setFileName(path);
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        *error = QStringLiteral("The picture %1 was not found").arg(path);
        return nullptr;
    }
    if (!body->m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("The picture %1 cannot be read: %2").arg(path, body->m_file.errorString());
        return nullptr;
    }
    // The announced length rests on this size; bytes appended to the file later are not sent.
    body->m_fileSize = body->m_file.size();
    body->m_head = "--" + boundary
        + "\r\n"
          "content-type: application/octet-stream\r\n"
          "content-disposition: form-data; name=\"profile_image\"; filename=\""
        + escapeFileName(info.fileName()) + "\"\r\n\r\n";
    body->m_tail = "\r\n--" + boundary + "--\r\n";
    body->open(QIODevice::ReadOnly);
    return body;
}

qint64 MultipartBody::size() const { return m_head.size() + m_fileSize + m_tail.size(); }

bool MultipartBody::seek(qint64 pos)
{
    if (pos < 0 || pos > size())
        return false;
    return QIODevice::seek(pos);
}

qint64 MultipartBody::readData(char *data, qint64 maxSize)
{
    // With a head of 200 bytes, a file of 1000 and a tail of 78, a read of 500 at position 1150
    // takes 50 bytes from file offset 950, then the whole tail, and returns 128.
    qint64 pos = QIODevice::pos();
    qint64 done = 0;
    auto copyFrom = [&](const QByteArray &bytes, qint64 offset) {
        const qint64 n = qMin<qint64>(bytes.size() - offset, maxSize - done);
        std::memcpy(data + done, bytes.constData() + offset, size_t(n));
        done += n;
        pos += n;
    };
    if (pos < m_head.size())
        copyFrom(m_head, pos);
    const qint64 fileEnd = m_head.size() + m_fileSize;
    if (done < maxSize && pos < fileEnd) {
        if (!m_file.seek(pos - m_head.size()))
            return -1;
        const qint64 n = m_file.read(data + done, qMin(maxSize - done, fileEnd - pos));
        if (n < 0)
            return -1;
        // A file that shrank while being sent cannot honour the announced length.
        if (n == 0)
            return done > 0 ? done : -1;
        done += n;
        pos += n;
    }
    // After a short file read pos is still below fileEnd, so the tail waits for a later call
    // instead of landing inside the picture.
    if (done < maxSize && pos >= fileEnd && pos < size())
        copyFrom(m_tail, pos - fileEnd);
    return done;
}

} // namespace rovuder
