// Re-encoding JSON text as its parsed value is encoded, without building the value: for
// large text that is only passed on, where the parsed value takes many times its size.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/result.h"

namespace base::json {

// Writes the value of `checkedText` as writer.Value(Parse(checkedText)) would, byte for
// byte: strings and numbers read as Parse reads them, each object's members in ascending
// byte order of their names, the last of duplicate names kept. Only one object's member
// spans and one scalar are held at a time. The text must have been found valid (Valid,
// RawMemberViews); text that was not gives unspecified output or a failure, never a fault.
// The work grows with the text's size times its nesting depth.
base::Error WriteParsed(Writer& writer, std::string_view checkedText);

// Orders an object's members as its parsed value holds them: by name in ascending byte
// order, only the last member of each name kept.
void SortLastOfEachName(std::vector<RawMemberView>& members);

}  // namespace base::json
