#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// The real reference service, run as its own process on 127.0.0.1 with a port the system picks
// (or the --port its settings give) and a certificate from a CA made for the test run; its data
// lives in a temporary folder that outlives restarts of the process. When ROVUDER_TEST_POSTGRESQL
// names a server, its database is a fresh one there instead (unless the settings give a --database).
class ServiceProcess
{
public:
    explicit ServiceProcess(QStringList settings = {});
    ~ServiceProcess();

    bool start(); // waits until it listens; false (and the output in lastOutput()) otherwise
    void stop();  // SIGTERM, then waits for it to end
    void kill();
    bool isRunning() const;
    qint64 pid() const { return m_process.processId(); }

    QUrl baseUrl() const { return m_baseUrl; }
    QString caFile() const;
    QString dataDir() const { return m_data.path(); }
    QString uploadsDir() const;
    QString database() const; // its --database setting

    struct Result {
        int exitCode = -1;
        QString out;
        QString err;
    };
    // An admin command of the same executable on the same data.
    Result admin(const QStringList &args) const;
    QString createUser(const QString &name) const; // its token, or empty

    // Every line the running process has written to standard output so far.
    QStringList logLines();
    QString lastOutput() const { return m_output; }

private:
    QStringList commonArgs() const;

    QStringList m_settings;
    QTemporaryDir m_data;
    QProcess m_process;
    QUrl m_baseUrl;
    QString m_output;
};
