#include "app/screens/profilesummarystate.h"

#include "app/screens/appservices.h"
#include "app/screens/shorttext.h"
#include "core/replyvalue.h"
#include "core/serviceclient.h"

namespace rovuder {

ProfileSummaryState::ProfileSummaryState(QObject *parent) : QObject(parent) {}

void ProfileSummaryState::setDrawing(int drawing)
{
    if (drawing == m_drawing)
        return;
    m_drawing = drawing;
    Q_EMIT drawingChanged();
    // 0: the dashboard has not been drawn yet.
    if (drawing > 0)
        fetch();
}

void ProfileSummaryState::fetch()
{
    const quint64 call = ++m_latest;
    m_status = Awaiting;
    Q_EMIT changed();
    AppServices::of(this).client->fetchProfileData(
        this, [this, call](const ProfileResult &result) { takeProfile(call, result); });
}

void ProfileSummaryState::takeProfile(quint64 call, const ProfileResult &result)
{
    // An earlier drawing's request is sent and its outcome ignored.
    if (call != m_latest)
        return;
    const auto data = result.ok ? result.reply.find("data") : result.reply.end();
    if (!result.ok || data == result.reply.end() || !data->is_object()) {
        m_status = Failed;
    } else {
        const auto name = data->find("customer_name");
        // A missing or null name shows as an empty value, not as the word NULL.
        const QString text = name == data->end() || name->is_null() ? QString() : textForm(*name);
        m_shownValue = QLatin1Char(' ') + shortText(text).toUpper();
        m_status = Shown;
    }
    Q_EMIT changed();
}

} // namespace rovuder
