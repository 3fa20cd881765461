#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

namespace rovuder {

struct ProfileResult;

// The dashboard's profile summary: one get-profile request per drawing of the dashboard, of which
// only the newest counts.
class ProfileSummaryState : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // The dashboard's drawing count; every new value starts a request.
    Q_PROPERTY(int drawing READ drawing WRITE setDrawing NOTIFY drawingChanged)
    Q_PROPERTY(Status status READ status NOTIFY changed)
    // A blank and the name in capitals.
    Q_PROPERTY(QString shownValue READ shownValue NOTIFY changed)
public:
    enum Status { Awaiting, Shown, Failed };
    Q_ENUM(Status)

    explicit ProfileSummaryState(QObject *parent = nullptr);

    int drawing() const { return m_drawing; }
    void setDrawing(int drawing);
    Status status() const { return m_status; }
    QString shownValue() const { return m_shownValue; }
    // The get-profile outcome of request number call.
    void takeProfile(quint64 call, const ProfileResult &result);

Q_SIGNALS:
    void drawingChanged();
    void changed();

private:
    void fetch();

    int m_drawing = 0;
    quint64 m_latest = 0;
    Status m_status = Awaiting;
    QString m_shownValue;
};

} // namespace rovuder
