// Re-encoding JSON text as its parsed value is encoded, without building the value: for
// large text that is only passed on, where the parsed value takes many times its size.
#pragma once

#include <string_view>

#include "base/json/writer.h"
#include "base/result.h"

namespace base::json {

// Writes the value of `checkedText` as writer.Value(Parse(checkedText)) would, byte for
// byte: strings and numbers read as Parse reads them, each object's members in ascending
// byte order of their names, the last of duplicate names kept. A number beyond a double's
// range, which Parse refuses, is written as it stands. Only the members of the objects open
// around the value being written (as SortedMembers) and one scalar are held at a time. The
// text must have been found valid (Valid, RawMemberViews, huge numbers allowed or not);
// text that was not gives unspecified output or a failure, never a fault.
// The work grows with the text's size times its nesting depth.
base::Error WriteParsed(Writer& writer, std::string_view checkedText);

}  // namespace base::json
