#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace rovuder {

class StartGate;

// Whether the internet can be reached: TCP connections to every probe target at once (port 53
// of public resolvers in the release build, loopback addresses in every other), each with its
// own time limit. Yes as soon as one connects (closed at once); no when all have failed. Each
// question probes anew: there is no remembered state.
class ConnectivityChecker : public QObject
{
    Q_OBJECT
public:
    struct Target {
        QString host;
        quint16 port = 0;
        bool operator==(const Target &) const = default;
    };
    static constexpr int defaultTimeoutMs = 10000;

    // The build's probe targets.
    static QList<Target> buildTargets();
    // "host:port;[v6]:port;…"; malformed entries are left out.
    static QList<Target> parseTargets(const QString &text);

    explicit ConnectivityChecker(QList<Target> targets, int timeoutMs = defaultTimeoutMs, QObject *parent = nullptr);

    void setTargets(QList<Target> targets) { m_targets = std::move(targets); }
    void setTimeoutMs(int ms) { m_timeoutMs = ms; }
    // done(reachable) on a later turn, unless context is gone by then.
    void isReachable(QObject *context, std::function<void(bool)> done);
    // Questions wait until gate opens; it must outlive the checker.
    void holdUntil(StartGate *gate) { m_gate = gate; }

private:
    QList<Target> m_targets;
    int m_timeoutMs;
    StartGate *m_gate = nullptr;
};

} // namespace rovuder
