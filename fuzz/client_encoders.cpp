// What the client writes from outside text: the form encoder and the picture upload's body (its
// file-name escaping). Each result is read back by the service's own parsers. The first byte picks
// the encoder.
#include "core/multipartbody.h"
#include "core/serviceclient.h"
#include "fuzzcheck.h"
#include "http/bodies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

using namespace rovuder;

namespace {

// Texts separated by NUL bytes.
QList<QByteArray> pieces(const QByteArray &input) { return input.split('\0'); }

void formFields(const QByteArray &input)
{
    const QList<QByteArray> texts = pieces(input);
    QList<QPair<QString, QString>> fields;
    for (qsizetype i = 0; i < texts.size(); i += 2)
        fields.append(
            {QString::fromUtf8(texts[i]), i + 1 < texts.size() ? QString::fromUtf8(texts[i + 1]) : QString()});
    const QByteArray body = ServiceClient::formEncode(fields);
    for (const char c : body) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArrayView("-._~+%&=").contains(c);
        FUZZ_CHECK(allowed);
    }
    std::string error;
    const auto form = service::parseForm(body.toStdString(), &error, std::size_t(fields.size()));
    FUZZ_CHECK(form.has_value());
    FUZZ_CHECK(form->fields.size() == std::size_t(fields.size()));
    for (qsizetype i = 0; i < fields.size(); ++i) {
        FUZZ_CHECK(form->fields[std::size_t(i)].first == fields[i].first.toUtf8().toStdString());
        FUZZ_CHECK(form->fields[std::size_t(i)].second == fields[i].second.toUtf8().toStdString());
    }
}

void fileNameEscape(const QByteArray &input)
{
    const QString name = QString::fromUtf8(input);
    const QByteArray escaped = MultipartBody::escapeFileName(name);
    FUZZ_CHECK(!escaped.contains('\r') && !escaped.contains('\n') && !escaped.contains('"'));
    if (!input.contains('%')) {
        QByteArray back = escaped;
        back.replace("%0D%0A", "\n").replace("%22", "\"");
        QByteArray expected = name.toUtf8();
        expected.replace("\r\n", "\n").replace('\r', '\n');
        FUZZ_CHECK(back == expected);
    }
}

// A file name, NUL, the file's content: the upload body as the client sends it, parsed by the service.
void upload(const QByteArray &input)
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/rovuder-fuzz-XXXXXX"));
    FUZZ_CHECK(dir.isValid());
    const qsizetype nul = input.indexOf('\0');
    QByteArray nameBytes = nul < 0 ? input : input.left(nul);
    const QByteArray content = nul < 0 ? QByteArray() : input.mid(nul + 1);
    // What a file system takes as one name.
    nameBytes.replace('/', '_');
    QString name = QString::fromUtf8(nameBytes.left(200));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("picture.png");
    const QString path = dir.filePath(name);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return; // a name this file system refuses (too long once encoded)
        FUZZ_CHECK(file.write(content) == content.size());
    }
    const QByteArray boundary = MultipartBody::makeBoundary();
    QString error;
    std::unique_ptr<MultipartBody> body = MultipartBody::create(path, boundary, &error);
    FUZZ_CHECK(body != nullptr);
    const QByteArray sent = body->readAll();
    FUZZ_CHECK(sent.size() == body->size());
    // A resent body (after a redirect that keeps it) is the same.
    FUZZ_CHECK(body->seek(0));
    FUZZ_CHECK(body->readAll() == sent);
    body.reset();
    QFile::remove(path);

    const std::string contentType = "multipart/form-data; boundary=" + boundary.toStdString();
    const std::string bytes = sent.toStdString();
    std::string parseError;
    const auto parts = service::parseMultipart(contentType, bytes, &parseError);
    if (!parts)
        std::fprintf(stderr, "the service refused the upload: %s\n", parseError.c_str());
    FUZZ_CHECK(parts.has_value());
    FUZZ_CHECK(parts->size() == 1);
    const service::MultipartPart &part = parts->front();
    FUZZ_CHECK(part.name == "profile_image");
    FUZZ_CHECK(part.hasFilename);
    FUZZ_CHECK(part.filename == MultipartBody::escapeFileName(QFileInfo(path).fileName()).toStdString());
    FUZZ_CHECK(part.contentType == "application/octet-stream");
    FUZZ_CHECK(part.data == content.toStdString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    switch (data[0] % 3) {
    case 0: formFields(rest); break;
    case 1: fileNameEscape(rest); break;
    case 2: upload(rest); break;
    }
    return 0;
}
