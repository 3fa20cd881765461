#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuder::service {

// Request bodies are hostile: every reader bounds counts and nesting and says what was wrong.

struct FormFields {
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string *find(std::string_view name) const; // first of that name
};

// application/x-www-form-urlencoded; nullopt and error on a malformed %-escape or too many fields.
std::optional<FormFields> parseForm(std::string_view body, std::string *error, std::size_t maxFields = 64);

// A JSON object no deeper than maxDepth.
std::optional<nlohmann::json> parseJsonObject(std::string_view body, std::string *error, int maxDepth = 32);

struct MultipartPart {
    std::string name;
    std::string filename;
    bool hasFilename = false;
    std::string contentType;
    std::string_view data; // points into the body
};

// multipart/form-data with the boundary from the content type.
std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view contentType, std::string_view body,
                                                         std::string *error, std::size_t maxParts = 8);

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType);

bool isValidUtf8(std::string_view text);

// Without the spaces and tabs HTTP allows around a value.
std::string_view trim(std::string_view s);

} // namespace rovuder::service
