/*
 * Generates keys and certificates by running the openssl tool in a temporary folder, then loads
 * the server's pair into memory. The files stay there for as long as the object lives, for
 * processes that need paths.
 */
#include "testca.h"

#include <QFile>
#include <QProcess>

namespace {
bool openssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // Also false when openssl cannot be started or takes over 30 seconds.
    return p.waitForFinished(30000) && p.exitCode() == 0;
}
} // namespace

TestCa::TestCa(bool trusted)
{
    const QString d = m_dir.path();
    QFile ext(m_dir.filePath("server.ext"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    ext.close();
    // "-nodes" leaves the keys unencrypted, so they can be read without a passphrase.
    const QStringList ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    bool ok =
        openssl(d,
                QStringList{"req", "-x509"} + ecKey
                    + QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Rovuder test CA"});
    if (trusted) {
        ok = ok
            && openssl(d,
                       QStringList{"req"} + ecKey
                           + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"})
            && openssl(d,
                       {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                        "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
    } else {
        // ca.pem still exists here but did not sign this certificate, so a client that trusts only
        // caFile() rejects the server.
        ok = ok
            && openssl(d,
                       QStringList{"req", "-x509"} + ecKey
                           + QStringList{"-keyout", "server.key", "-out", "server.pem", "-days", "2", "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    }
    // The certificate and key stay null, which is how isValid() reports the failure.
    if (!ok)
        return;
    QFile cert(m_dir.filePath("server.pem"));
    QFile key(m_dir.filePath("server.key"));
    if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
        m_serverCert = QSslCertificate(cert.readAll());
        m_serverKey = QSslKey(key.readAll(), QSsl::Ec);
    }
}
