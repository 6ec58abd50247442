// GUIDs read from text: the one reading of "{8-4-4-4-12}" hex digits that
// ole32's calls and the layer's own stored state share. Layer-internal.
#pragma once

#include <guiddef.h>

#include <string_view>

namespace tw {

// Whether the braces around the digits must be there (as COM's calls want)
// or may also be left out (as the shadow-copy service's state and wire hold).
enum class GuidBraces { Required, Optional };

// Either case of hex digits; nothing before or after. `out` is untouched when false.
bool parseGuidText(std::u16string_view text, GUID& out, GuidBraces braces = GuidBraces::Required);

}  // namespace tw
