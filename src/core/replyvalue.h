#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace rovuder {

using Json = nlohmann::ordered_json;

// A reply body decoded as JSON, or why it could not be.
struct DecodedReply {
    std::optional<Json> value;
    QString error;
};

// Real replies nest a few levels; anything deeper than this is refused like a body that is not JSON.
inline constexpr int maxReplyDepth = 256;

DecodedReply decodeReply(const QString &body);
// The same, and the value must be a JSON object ("type error" otherwise).
DecodedReply decodeReplyObject(const QString &body);

// How a reply value is shown: texts unchanged, 12 → 12, 12.0 → 12.0, 12.50 → 12.5, true, null,
// [a, b], {k: v}.
QString textForm(const Json &value);

// The envelope's verdict: only the text "1" means the service accepted the request.
bool isAccepted(const Json &reply);

} // namespace rovuder
