#pragma once
// The textual repair of a hand-edited record: trailing commas before ']' and '}'.
#include <string>

namespace tessary {

// Removes trailing commas before ']' and '}' until a pass changes nothing. Purely textual:
// string values are changed too.
std::string repair_trailing_commas(std::string text);

}  // namespace tessary
