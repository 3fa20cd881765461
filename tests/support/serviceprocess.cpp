/*
 * Runs the service binary as a child process and learns its address by reading the child's
 * standard output until a line announces the listening URL. The settings list feeds both the
 * serving process and the short-lived admin processes, so they work on the same data. Output read
 * from the child gathers in one string, which each start empties. The base URL is meaningful only
 * after a successful start.
 */
#include "serviceprocess.h"

#include "testca.h"
#ifdef ROVUDER_TEST_POSTGRESQL_SUPPORT
#include "testdatabase.h"
#endif

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

#include <csignal>

namespace {
// Made on first use and then shared by every instance in the test program, so the CA file stays
// the same across restarts.
const TestCa &serviceCa()
{
    static const TestCa ca(true);
    return ca;
}
} // namespace

ServiceProcess::ServiceProcess(QStringList settings) : m_settings(std::move(settings))
{
#ifdef ROVUDER_TEST_POSTGRESQL_SUPPORT
    // Stored in the settings rather than passed once, so that restarts and admin commands reach
    // this same database.
    if (!testdb::postgresServer().empty() && !m_settings.contains(QStringLiteral("--database")))
        m_settings << QStringLiteral("--database") << QString::fromStdString(testdb::freshDatabase("service"));
#endif
    m_process.setProgram(QStringLiteral(ROVUDER_SERVICE_BINARY));
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

ServiceProcess::~ServiceProcess() { stop(); }

QString ServiceProcess::caFile() const { return serviceCa().caFile(); }

QString ServiceProcess::uploadsDir() const
{
    // The value is the element after the flag; a flag that comes last has none, so the default
    // path is used.
    const qsizetype at = m_settings.indexOf(QStringLiteral("--uploads"));
    return at >= 0 && at + 1 < m_settings.size() ? m_settings[at + 1] : m_data.path() + QStringLiteral("/uploads");
}

QString ServiceProcess::database() const
{
    const qsizetype at = m_settings.indexOf(QStringLiteral("--database"));
    return at >= 0 && at + 1 < m_settings.size() ? m_settings[at + 1] : m_data.path() + QStringLiteral("/rovuder.db");
}

QStringList ServiceProcess::commonArgs() const { return QStringList{"--data", m_data.path()} + m_settings; }

bool ServiceProcess::start()
{
    const TestCa &ca = serviceCa();
    if (!ca.isValid())
        return false;
    m_output.clear();
    // A port the system picks, unless the settings name one (a restart behind a balancer keeps its address).
    QStringList port; // and the resolver
    // With port 0 the real number is known only from the child's "listening on" line.
    if (!m_settings.contains(QStringLiteral("--port")))
        port << QStringLiteral("--port") << QStringLiteral("0");
    // Unless the settings name one, a resolver address where nothing answers: e-mail checks end as
    // "unknown" without leaving loopback.
    if (!m_settings.contains(QStringLiteral("--dns-servers")))
        port << QStringLiteral("--dns-servers") << QStringLiteral("127.0.0.1:9");
    m_process.setArguments(
        QStringList{"serve", "--certificate", ca.serverCertificateFile(), "--key", ca.serverKeyFile()} + port
        + commonArgs());
    m_process.start();
    if (!m_process.waitForStarted(10000))
        return false;
    static const QRegularExpression listening(QStringLiteral("listening on (https://\\S+)"));
    QDeadlineTimer deadline(60000);
    // Waiting in 200 ms slices lets the loop notice an expired deadline or a child that has
    // exited.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (m_process.canReadLine() || m_process.waitForReadyRead(200)) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine());
                m_output += line;
                const auto match = listening.match(line);
                if (match.hasMatch()) {
                    m_baseUrl = QUrl(match.captured(1));
                    return true;
                }
            }
        }
    }
    m_output += QString::fromUtf8(m_process.readAllStandardError());
    return false;
}

void ServiceProcess::stop()
{
    // Lets the destructor follow an explicit stop() or kill() without effect.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(15000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Collects the last lines written during shutdown, so lastOutput() still has them.
    logLines();
    // A sanitized service reports its leaks when it ends; nobody else would read them.
    const QByteArray errors = m_process.readAllStandardError();
    if (errors.contains("ERROR: LeakSanitizer"))
        qFatal("rovuder-service leaked memory:\n%s", errors.constData());
}

void ServiceProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool ServiceProcess::isRunning() const { return m_process.state() == QProcess::Running; }

ServiceProcess::Result ServiceProcess::admin(const QStringList &args) const
{
    QProcess p;
    p.start(QStringLiteral(ROVUDER_SERVICE_BINARY), args + commonArgs());
    Result r;
    // A failed start or a timeout gives the default result: exit code -1 and empty texts.
    if (!p.waitForFinished(60000))
        return r;
    // After a crash exitCode() means nothing, so -1 stands for it.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString ServiceProcess::createUser(const QString &name) const
{
    const Result r = admin({"user-add", "--name", name});
    return r.exitCode == 0 ? r.out.trimmed() : QString();
}

QStringList ServiceProcess::logLines()
{
    // Reading drains the process's buffer, so new text is appended and the whole is split again;
    // blank lines are dropped.
    m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    return m_output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
