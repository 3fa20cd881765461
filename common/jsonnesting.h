#pragma once

#include <algorithm>
#include <string_view>

namespace rovuder {

// The deepest nesting of arrays and objects in a JSON text, counted outside strings; stops once
// past limit. Linear and builds nothing, unlike nlohmann's parser callback, whose cost grows with
// the square of an array's length. Plain C++: the service uses it too.
inline int jsonNestingDepth(std::string_view text, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace rovuder
