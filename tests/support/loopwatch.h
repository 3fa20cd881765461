#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// The longest time this thread's event loop went without turning while the watch lived: a 1 ms
// precise timer whose ticks should follow each other closely; a blocking call shows as a gap.
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(1);
        connect(&m_ticker, &QTimer::timeout, this, [this] {
            const qint64 gap = m_sinceTick.nsecsElapsed();
            if (gap > m_longest) {
                m_longest = gap;
                m_longestIn = m_phase;
            }
            m_sinceTick.restart();
        });
        m_sinceTick.start();
        m_ticker.start();
    }

    // Names what the test is doing, for the report of the longest gap.
    void phase(const QString &name) { m_phase = name; }
    double longestMs() const { return m_longest / 1e6; }
    QString report() const
    {
        return QStringLiteral("longest event loop gap %1 ms, in \"%2\"").arg(longestMs(), 0, 'f', 1).arg(m_longestIn);
    }

private:
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
    QString m_phase, m_longestIn;
};
