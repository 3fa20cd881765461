/*
 * Parses lists of host and port pairs and finds out whether one of them accepts a TCP connection.
 * Each isReachable call that gets past the gate builds its own round: an object owning one socket
 * per target, plus a State shared by their handlers. Connects, errors and timeouts all lead to one
 * answer step, which takes effect once, schedules the callback and disposes of the round.
 */
#include "core/connectivitychecker.h"

#include "core/buildconfig.h"
#include "core/callerguard.h"
#include "core/startgate.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace rovuder {

QList<ConnectivityChecker::Target> ConnectivityChecker::buildTargets()
{
#ifdef ROVUDER_TEST_HOOKS
    // Test builds only: tests that run the whole program probe a service they started, which is
    // always on this machine.
    const QList<Target> testTargets = parseTargets(qEnvironmentVariable("ROVUDER_TEST_PROBE_TARGETS"));
    // One host that is not a loopback literal drops the whole list; QHostAddress resolves no
    // names, so "localhost" does too. all_of is true for an empty list, hence the separate check.
    if (!testTargets.isEmpty() && std::all_of(testTargets.cbegin(), testTargets.cend(), [](const Target &t) {
            return QHostAddress(t.host).isLoopback();
        }))
        return testTargets;
#endif
    return parseTargets(QString::fromUtf8(build::probeTargets));
}

QList<ConnectivityChecker::Target> ConnectivityChecker::parseTargets(const QString &text)
{
    QList<Target> targets;
    for (const QString &entry : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString item = entry.trimmed();
        QString host, port;
        if (item.startsWith(QLatin1Char('['))) {
            // In "[::1]:53" the "]:" is at 4, so the host is "::1" and the port "53".
            const qsizetype close = item.indexOf(QLatin1String("]:"));
            if (close < 0)
                continue;
            host = item.mid(1, close - 1);
            port = item.mid(close + 2);
        } else {
            const qsizetype colon = item.lastIndexOf(QLatin1Char(':'));
            // Refuses a missing colon, an empty host (":53") and an unbracketed IPv6 address,
            // whose port could not be told apart.
            if (colon <= 0 || item.count(QLatin1Char(':')) != 1)
                continue;
            host = item.left(colon);
            port = item.mid(colon + 1);
        }
        bool ok = false;
        const uint number = port.toUInt(&ok);
        // The range is checked before narrowing: 65536 would become 0 as a quint16.
        if (ok && number > 0 && number <= 65535 && !host.isEmpty())
            targets.append({host, quint16(number)});
    }
    return targets;
}

ConnectivityChecker::ConnectivityChecker(QList<Target> targets, int timeoutMs, QObject *parent)
    : QObject(parent), m_targets(std::move(targets)), m_timeoutMs(timeoutMs)
{}

void ConnectivityChecker::isReachable(QObject *context, std::function<void(bool)> done)
{
    if (m_gate && !m_gate->isOpen()) {
        return m_gate->whenOpen(
            context, [self = QPointer<ConnectivityChecker>(this), context, done = std::move(done)]() mutable {
                if (self)
                    self->isReachable(context, std::move(done));
            });
    }
    // One round of probes; it deletes itself, with its sockets, once it has answered.
    auto *round = new QObject(this);
    struct State {
        CallerGuard caller;
        std::function<void(bool)> done;
        int failed = 0;
        int total = 0;
        bool answered = false;
    };
    auto state = std::make_shared<State>(State{CallerGuard(context), std::move(done)});
    // Set before any socket starts, so an early failure cannot pass for the last one.
    state->total = int(m_targets.size());
    auto answer = [state, round](bool reachable) {
        if (state->answered)
            return;
        state->answered = true;
        // Deferred because this can run inside a signal of a socket that the round owns.
        round->deleteLater();
        // The timer's context is the caller, or else the checker, not the round, whose deletion
        // would cancel the callback.
        if (!state->caller.gone())
            QTimer::singleShot(0, state->caller.caller() ? state->caller.caller() : round->parent(),
                               [done = state->done, reachable] { done(reachable); });
    };
    if (m_targets.isEmpty()) {
        answer(false);
        return;
    }
    for (const Target &target : std::as_const(m_targets)) {
        auto *socket = new QTcpSocket(round);
        // A try fails once, by error or by time, whichever comes first.
        auto fail = [socket, state, answer] {
            if (socket->property("failed").toBool())
                return;
            // Marked before abort(), and on the socket because the error and timeout handlers hold
            // separate copies of this lambda.
            socket->setProperty("failed", true);
            socket->abort();
            if (++state->failed == state->total)
                answer(false);
        };
        connect(socket, &QTcpSocket::connected, round, [socket, answer] {
            socket->abort();
            answer(true);
        });
        connect(socket, &QTcpSocket::errorOccurred, round, fail);
        QTimer::singleShot(m_timeoutMs, socket, [socket, fail] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                fail();
        });
        socket->connectToHost(target.host, target.port);
    }
}

} // namespace rovuder
