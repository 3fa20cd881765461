/*
 * Reads a request body as form fields and picks single fields out of it, answering the client
 * itself when a step fails. An empty or null result therefore means that respond has already been
 * called, and the caller must return without answering again. Keep the form alive while a returned
 * pointer is in use.
 */
#include "handlers/forms.h"

#include "handlers/servicecontext.h"

#include <string>

namespace rovuder::service {

std::optional<FormFields> formOf(const Request &request, const Respond &respond, const char *unsupported)
{
    if (mediaType(request.contentType) != "application/x-www-form-urlencoded") {
        respond(ServiceContext::failure(415, unsupported));
        return std::nullopt;
    }
    std::string error;
    auto form = parseForm(request.body, &error);
    if (!form)
        respond(ServiceContext::failure(400, error));
    return form;
}

const std::string *findField(const FormFields &form, const char *name, const Respond &respond)
{
    const std::string *value = form.find(name);
    if (!value)
        respond(ServiceContext::failure(400, std::string("The field ") + name + " is missing."));
    return value;
}

const std::string *requiredField(const FormFields &form, const char *name, const Respond &respond)
{
    const std::string *value = findField(form, name, respond);
    // A null value has already been answered by findField.
    if (value && !isValidUtf8(*value)) {
        respond(ServiceContext::failure(400, std::string("The field ") + name + " must be UTF-8 text."));
        return nullptr;
    }
    return value;
}

} // namespace rovuder::service
