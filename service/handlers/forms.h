#pragma once

#include "http/bodies.h"
#include "http/httptypes.h"

#include <optional>

namespace rovuder::service {

// The request's form fields; otherwise answers 415 (with unsupported as the message) or 400.
std::optional<FormFields> formOf(const Request &request, const Respond &respond,
                                 const char *unsupported = "Send the request as form fields.");
// A field that must be present; otherwise answers 400.
const std::string *findField(const FormFields &form, const char *name, const Respond &respond);
// The same, and UTF-8 text.
const std::string *requiredField(const FormFields &form, const char *name, const Respond &respond);

} // namespace rovuder::service
