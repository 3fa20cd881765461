/*
 * Turns one service reply into either an error text or a call to the screen's own handler, then
 * ends loading.
 */
#include "app/screens/reportscreenstate.h"

namespace rovuder {

ReportScreenState::ReportScreenState(QObject *parent) : QObject(parent) {}

void ReportScreenState::reportReply(const ServiceResponse &r, const std::function<QString(int)> &statusText,
                                    const std::function<void(const Json &)> &handle)
{
    if (!r.ok) {
        failureText = QStringLiteral("Error: ") + r.error;
    } else if (r.status != 200) {
        failureText = statusText(r.status);
    } else {
        const DecodedReply decoded = decodeReplyObject(r.body);
        if (decoded.value)
            handle(*decoded.value);
        else
            failureText = QStringLiteral("Error: ") + decoded.error;
    }
    // Runs after handle too, so whatever handle stored, an error text included, is announced by
    // this one signal.
    loading = false;
    Q_EMIT changed();
}

} // namespace rovuder
