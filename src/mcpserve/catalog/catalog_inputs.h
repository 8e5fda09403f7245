// call_api's inputs as the call reads them: the members a step reads by name are built, and
// the members nothing reads by name stay the text they came as until the request's body is
// written, since built, a large one, or many small ones, take twenty or more times their size.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/sorted_members.h"
#include "base/result.h"

namespace mcpserve {

struct CatalogInputs {
  // Always an object: the members built, and what the call's steps add to them.
  nlohmann::json built = nlohmann::json::object();
  // The members kept as text, as offsets into the call's arguments text (valid for the
  // call), in ascending order of their names, no name twice, none also in `built` when read.
  // A step that later sets a member of the same name in `built` replaces the one kept.
  base::json::SortedMembers kept;
};

// The "inputs" member (the last of that name) of the call's arguments text, which was
// checked whole as a JSON object (blank and "null" read as no inputs): {} when it is absent
// or not an object. A member stays text when `keep` gives true for its name; of duplicate names the
// last member is the one read, as parsing reads it. Fails only on text that was never checked.
base::Result<CatalogInputs> readCatalogInputs(std::string_view argumentsText,
                                              const std::function<bool(std::string_view)>& keep);

// The inputs as a JSON body: byte for byte what base::json::Encode gives for the object they
// stand for.
base::Result<std::string> encodeCatalogInputs(const CatalogInputs& inputs);

}  // namespace mcpserve
