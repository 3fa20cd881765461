#pragma once

#include <string>
#include <string_view>

namespace rovuder::service {

// The rules for a spam category that the service keeps: an id of 1 to 40 lower-case ASCII
// letters, digits and "_" (never notSpamCategory, which a vote gives instead of a category), and a
// display name of 1 to 60 characters of printable UTF-8 text.
inline constexpr std::size_t maxCategoryIdLength = 40;
inline constexpr std::size_t maxCategoryNameLength = 60;

bool isCategoryIdForm(std::string_view id);

// Why the category cannot be kept, or empty when it can.
std::string categoryProblem(std::string_view id, std::string_view name);

// ASCII letters in lower case, the rest as it is: names are compared so, alike on every engine.
std::string asciiLower(std::string_view text);

} // namespace rovuder::service
