#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// The longest time this thread's event loop went without turning while the watch lived: a 1 ms
// precise timer whose ticks should follow each other closely; a blocking call shows as a gap.
// Time the thread spent waiting for a CPU (a busy machine) is left out, where the kernel reports
// it: a thread that sleeps in a blocking call or works is counted, one that is only starved is not.
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        connect(&m_ticker, &QTimer::timeout, this, [this] {
            const qint64 waited = runQueueWait();
            const qint64 wall = m_sinceTick.nsecsElapsed();
            const qint64 gap = wall - (waited - m_waited);
            m_waited = waited;
            m_longestWall = std::max(m_longestWall, wall);
            if (gap > m_longest) {
                m_longest = gap;
                m_longestIn = m_phase;
            }
            m_sinceTick.restart();
        });
        m_waited = runQueueWait();
        m_sinceTick.start();
        m_ticker.start();
    }
    ~LoopWatch() override
    {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }

    // Names what the test is doing, for the report of the longest gap.
    void phase(const QString &name) { m_phase = name; }
    double longestMs() const { return m_longest / 1e6; }
    QString report() const
    {
        return QStringLiteral("longest event loop gap %1 ms, in \"%2\" (%3 ms with the waits for a CPU)")
            .arg(longestMs(), 0, 'f', 1)
            .arg(m_longestIn)
            .arg(m_longestWall / 1e6, 0, 'f', 1);
    }

private:
    // Nanoseconds this thread has waited on a run queue (the second of the three figures).
    qint64 runQueueWait() const
    {
        char text[96];
        const ssize_t n = m_schedstat >= 0 ? ::pread(m_schedstat, text, sizeof text - 1, 0) : -1;
        if (n <= 0)
            return 0;
        text[n] = '\0';
        char *end = nullptr;
        std::strtoll(text, &end, 10);
        return std::strtoll(end, nullptr, 10);
    }

    int m_schedstat = -1;
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_waited = 0;
    qint64 m_longest = 0;
    qint64 m_longestWall = 0;
    QString m_phase, m_longestIn;
};
