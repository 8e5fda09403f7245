// How the catalogue tools read a call's inputs: which inputs count as given, and the text
// an input's value takes in a path, a query or a file name.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// True when `inputs` has `name` with a value that is neither null nor "" (a number, a
// boolean, a list or an object counts as given).
bool isGiven(const nlohmann::json& inputs, std::string_view name);

// A text unchanged; a number in Go's shortest form (one million is "1e+06"); "true" or
// "false"; a list or an object as compact JSON; "" for null.
std::string textForm(const nlohmann::json& value);

}  // namespace mcpserve
