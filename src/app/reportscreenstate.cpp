/*
 * Builds the reply handler of a report screen: a failed call, a status other than 200 or an
 * undecodable body becomes failureText, while a decoded object goes to handle.
 */
#include "reportscreenstate.h"

namespace rovuder {

ReportScreenState::ReportScreenState(QObject *parent) : QObject(parent) {}

ServiceClient::Done ReportScreenState::reportReply(std::function<QString(int)> statusText,
                                                   std::function<void(const Json &)> handle)
{
    return [this, statusText = std::move(statusText), handle = std::move(handle)](const ServiceResponse &r) {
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
        // Comes last, so that whoever listens to changed() finds the data or the failure text
        // already in place.
        loading = false;
        emit changed();
    };
}

} // namespace rovuder
