// Peak memory of a 1 GiB picture upload through the service client, against a floor program that
// streams the same file over a bare TLS socket. Each side runs in a process of its own so that
// the peak resident size (VmHWM) of one does not hide the other's.
#include "core/preferencesstore.h"
#include "core/serviceclient.h"
#include "core/tokenstore.h"
#include "procstatus.h"
#include "testca.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cstdio>

using namespace rovuder;

namespace {

// The program plays four roles, picked by its first argument. Without a mode it makes the picture
// file and starts itself as the sink server, then as the floor client and the service client, one
// after the other. Each client prints its peak before the upload, its peak after it and the
// elapsed milliseconds on one line, which the parent splits at the spaces. The growth between the
// two peaks is the result, and that of the service client decides the exit status.
qint64 peakKb() { return procStatusKb("VmHWM:"); }

// Reads every request to its end, discards the body and answers {}.
class Sink : public QTcpServer
{
public:
    Sink(QString cert, QString key) : m_cert(std::move(cert)), m_key(std::move(key)) {}

protected:
    void incomingConnection(qintptr fd) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(fd);
        socket->setLocalCertificate(m_cert);
        socket->setPrivateKey(m_key, QSsl::Ec);
        auto head = std::make_shared<QByteArray>();
        // -1 means the blank line that ends the header has not arrived yet; from then on this
        // counts the body bytes still to come.
        auto remaining = std::make_shared<qint64>(-1);
        connect(socket, &QSslSocket::readyRead, socket, [socket, head, remaining] {
            QByteArray data = socket->readAll();
            if (*remaining < 0) {
                head->append(data);
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                qint64 length = 0;
                // Splitting at the line feed leaves a carriage return on each line, which
                // trimmed() removes. A request without a Content-Length counts as having no body
                // and is answered at once.
                for (const QByteArray &line : head->left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                }
                *remaining = length - (head->size() - end - 4);
                // The first read can already hold part of the body. With the header ending at 196
                // and 1196 bytes read, 1196 - 196 - 4 = 996 body bytes are in, so a length of 5000
                // leaves 4004. Later reads are only counted, which keeps the sink from storing the
                // picture.
                head->clear();
            } else {
                *remaining -= data.size();
            }
            if (*remaining <= 0) {
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            }
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // The certificate and key have to be set before the handshake starts.
        socket->startServerEncryption();
    }

private:
    QString m_cert, m_key;
};

int runSink(const QString &cert, const QString &key)
{
    Sink sink(cert, key);
    if (!sink.listen(QHostAddress::LocalHost, 0))
        return 1;
    // Port 0 let the system choose a free port, so the parent learns it from this line. The flush
    // is needed because stdout is a pipe here and exec() does not return to empty the buffer.
    std::printf("%d\n", sink.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// The store, the token store and the client are declared in order of dependence, so they are
// destroyed in reverse and no pointer outlives its target.
int runOurs(const QUrl &url, const QString &ca, const QString &file)
{
    // A plain event loop as the application runs one (QTest's waits sleep between turns). The
    // token is read where the application reads it.
    PreferencesStore preferences(PreferencesStore::defaultFilePath());
    preferences.open();
    TokenStore tokens(&preferences);
    ServiceClient client({url, ca}, &tokens);
    QEventLoop loop;
    // What the first request allocates once then belongs to the baseline, not to the upload. Its
    // outcome is ignored.
    client.listCountryCodes(nullptr, [&](const ServiceResponse &) { loop.quit(); }); // warm-up
    loop.exec();
    // VmHWM never falls by itself, so the upload shows as growth only where it exceeds the highest
    // point reached so far.
    const qint64 before = peakKb();
    QElapsedTimer timer;
    timer.start();
    ServiceResponse response;
    client.updateProfile(file, nullptr, [&](const ServiceResponse &r) {
        response = r;
        loop.quit();
    });
    loop.exec();
    if (!response.ok || response.status != 200)
        return 1;
    std::printf("%lld %lld %lld\n", before, peakKb(), timer.elapsed());
    return 0;
}

int runFloor(const QUrl &url, const QString &ca, const QString &file)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Without the test authority the sink's certificate would not verify and the handshake would
    // fail.
    tls.addCaCertificates(QSslCertificate::fromPath(ca));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(url.host(), quint16(url.port()));
    if (!socket.waitForEncrypted(30000))
        return 1;
    // Taken after the handshake, so that the cost of setting up TLS stays out of the growth, as
    // the warm-up does for the service client.
    const qint64 before = peakKb();
    QElapsedTimer timer;
    timer.start();
    QFile in(file);
    in.open(QIODevice::ReadOnly);
    socket.write("POST /api/update-profile HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(in.size())
                 + "\r\n\r\n");
    QByteArray chunk(256 * 1024, Qt::Uninitialized);
    while (!in.atEnd()) {
        const qint64 n = in.read(chunk.data(), chunk.size());
        socket.write(chunk.constData(), n);
        // write() only queues, and reading the file is faster than sending it. Draining to 1 MiB
        // before the next 256 KiB chunk caps the queued plain data at 1.25 MiB; without this the
        // whole file could pile up in memory.
        while (socket.bytesToWrite() > 1024 * 1024)
            socket.waitForBytesWritten(30000);
    }
    while (socket.bytesToWrite() > 0)
        socket.waitForBytesWritten(30000);
    QByteArray reply;
    // The sink's body {} marks the end of the reply; a closed connection or 30 seconds of silence
    // ends the wait too.
    while (!reply.contains("{}") && socket.waitForReadyRead(30000))
        reply += socket.readAll();
    std::printf("%lld %lld %lld\n", before, peakKb(), timer.elapsed());
    return reply.contains("200 OK") ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "--sink")
        return runSink(args.value(2), args.value(3));
    if (args.value(1) == "--ours")
        return runOurs(QUrl(args.value(2)), args.value(3), args.value(4));
    if (args.value(1) == "--floor")
        return runFloor(QUrl(args.value(2)), args.value(3), args.value(4));

    QTemporaryDir dir;
    // Child processes inherit this, so it must be set before they start; configuration looked up
    // there then comes from the temporary directory and not from the user's own.
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    TestCa ca;
    if (!ca.isValid())
        return 1;
    const QString file = dir.filePath("picture.png");
    {
        QFile big(file);
        big.open(QIODevice::WriteOnly);
        // A plain number as the first argument sets the size in MiB. The default of 1024 shifted
        // by 20 gives 1,073,741,824 bytes.
        const qint64 mib = args.value(1, QStringLiteral("1024")).toLongLong();
        big.resize(mib << 20); // sparse: the read costs no disk
    }
    QProcess sink;
    sink.start(args.first(), {"--sink", ca.serverCertificateFile(), ca.serverKeyFile()});
    // The port line also tells that the sink is listening, so no client starts too early.
    if (!sink.waitForReadyRead(30000))
        return 1;
    const QString url = QStringLiteral("https://127.0.0.1:%1").arg(sink.readLine().trimmed().toInt());

    auto measure = [&](const char *mode, qint64 *growthKb, qint64 *ms) {
        QProcess client;
        // Only stderr passes through to the terminal; stdout stays captured for the figures.
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(args.first(), {mode, url, ca.caFile(), file});
        // A client has 15 minutes to finish, and a non-zero exit code voids its figures.
        if (!client.waitForFinished(900000) || client.exitCode() != 0)
            return false;
        const QList<QByteArray> f = client.readAllStandardOutput().trimmed().split(' ');
        *growthKb = f.value(1).toLongLong() - f.value(0).toLongLong();
        *ms = f.value(2).toLongLong();
        std::printf("%s: peak before %lld KiB, peak after %lld KiB, %lld ms\n", mode, f.value(0).toLongLong(),
                    f.value(1).toLongLong(), *ms);
        return true;
    };
    qint64 oursKb = 0, oursMs = 0, floorKb = 0, floorMs = 0;
    if (!measure("--floor", &floorKb, &floorMs) || !measure("--ours", &oursKb, &oursMs))
        return 1;
    // The sink's event loop has no end of its own.
    sink.kill();
    sink.waitForFinished();
    std::printf(
        "%lld MiB upload: peak memory growth %.1f MiB (floor %.1f MiB); time %lld ms (floor %lld ms, ratio %.2f)\n",
        QFileInfo(file).size() >> 20, oursKb / 1024.0, floorKb / 1024.0, oursMs, floorMs,
        double(oursMs) / double(std::max<qint64>(floorMs, 1)));
    // The limit is 32 MiB of growth: 32767 KiB passes, 32768 KiB returns 2, distinct from the 1 of
    // a run that failed. The floor and the times are printed but not judged.
    return oursKb < 32 * 1024 ? 0 : 2;
}
