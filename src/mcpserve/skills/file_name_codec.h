// How the backup record writes a file name or path: JSON text when it is UTF-8, and
// {"base64": "<its bytes>"} when it is not, since JSON text cannot hold such bytes (the
// writer would put U+FFFD in their place and the name would be lost).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {
class Writer;
}

namespace mcpserve {

// The codec (base/json/codec.h) of a member holding a name the file system gave: every name
// reads back byte for byte. A string always reads as its text, so records written before
// names could be objects still read; the two forms are told apart by their JSON type, so a
// name in one can never be taken for a name in the other. Read fails with "want a string or
// an object with base64 bytes, got <type>", or "member \"base64\": illegal base64 data".
struct FileNameCodec {
  void Write(base::json::Writer& writer, const std::string& name) const;
  base::Error Read(const nlohmann::json& value, std::string& out) const;
};

}  // namespace mcpserve
