// JSON values written as text the way the session history shows and compares them: an
// event's payload as a Python program prints it, and warnings and sources in their
// default text form.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// str() of the value: None, True, False; a text as itself; a number in its shortest
// form (3 for 3.0, 100000, 1e+06); {'a': 'x', 'b': 2} with names in byte order; [1, 'x'].
std::string pythonString(const nlohmann::json& value);

// repr() of the value: a text with backslashes doubled and single quotes escaped,
// between single quotes (nothing else escaped); any other value as pythonString.
std::string pythonRepr(const nlohmann::json& value);

// The default text form: <nil>, true, a text as itself, 1e+06, [a 1], map[k:v] (names in
// byte order). Values that print alike (the text "true" and true) count as one.
std::string defaultText(const nlohmann::json& value);

}  // namespace mcpserve
