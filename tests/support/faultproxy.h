#pragma once

#include <QHostAddress>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <atomic>

class FaultProxyWorker;

// A TCP proxy on 127.0.0.1 in front of a TLS service, on a thread of its own so that it keeps
// serving whatever the test's UI thread does. Each connection it accepts gets the fault that is
// armed at that moment. It sees TLS records, not HTTP: "the answer" is what the service sends after
// the handshake (the client's first application-data record), up to its close_notify; the answer
// is held until complete, so that a fault can be placed inside its last record (the end of the
// HTTP reply).
class FaultProxy : public QObject
{
    Q_OBJECT
public:
    enum class Fault {
        Pass,
        DropOnAccept,      // closed as soon as accepted
        DropOnClientBytes, // closed when the client's first bytes (its hello) arrive
        DropMidAnswer,     // the answer up to the middle of its last record, then closed
        TruncateAnswer,    // the answer without its last record, then closed
        StallOnAccept,     // accepted; nothing forwarded, never closed
        StallMidAnswer,    // the answer up to the middle of its last record, then nothing, never closed
        CorruptAnswer,     // one bit flipped in the last record's payload; everything else forwarded
    };
    Q_ENUM(Fault)

    FaultProxy(const QString &targetHost, quint16 targetPort, QObject *parent = nullptr);
    ~FaultProxy() override;

    bool isListening() const { return m_port != 0; }
    // The service's address through the proxy.
    QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(m_port)); }

    // The fault for every connection accepted from now on.
    void arm(Fault fault);
    void disarm() { arm(Fault::Pass); }
    // Closes every stalled connection.
    void releaseStalls();

    int accepted() const { return m_accepted.load(); }
    // Connections accepted with a fault other than Pass.
    int faulted() const { return m_faulted.load(); }
    // Connections whose fault has taken effect: closed, stalling, or corrupted bytes sent.
    int faultsApplied() const { return m_applied.load(); }

private:
    friend class FaultProxyWorker;
    QThread m_thread;
    FaultProxyWorker *m_worker = nullptr;
    quint16 m_port = 0;
    std::atomic<int> m_fault{int(Fault::Pass)};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_faulted{0};
    std::atomic<int> m_applied{0};
};
