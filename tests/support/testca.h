#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

// A certificate authority made for this test run, and a certificate for 127.0.0.1 that it signed.
class TestCa
{
public:
    // trusted = false makes an unrelated self-signed certificate that no client trusts.
    explicit TestCa(bool trusted = true);

    bool isValid() const { return !m_serverCert.isNull() && !m_serverKey.isNull(); }
    QString caFile() const { return m_dir.filePath("ca.pem"); }
    QString serverCertificateFile() const { return m_dir.filePath("server.pem"); }
    QString serverKeyFile() const { return m_dir.filePath("server.key"); }
    QSslCertificate serverCertificate() const { return m_serverCert; }
    QSslKey serverKey() const { return m_serverKey; }

private:
    QTemporaryDir m_dir;
    QSslCertificate m_serverCert;
    QSslKey m_serverKey;
};
