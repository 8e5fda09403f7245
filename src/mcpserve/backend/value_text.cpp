#include "mcpserve/backend/value_text.h"

#include <nlohmann/json.hpp>

#include "base/text/numbers.h"

namespace mcpserve {
namespace {

// How one form writes what is not a number or a text.
struct textForm {
  const char* null;
  const char* yes;
  const char* no;
  const char* objectOpen;
  const char* objectClose;
  const char* nameSeparator;
  const char* separator;                        // Between members and between items.
  std::string (*inner)(const nlohmann::json&);  // Names, members and items.
};

std::string render(const nlohmann::json& value, const textForm& form) {
  // Every number reads as a double, as the payload's decoder holds it: 1000000 and 1e6
  // print alike.
  if (value.is_number()) return base::FormatFloat(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? form.yes : form.no;
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_structured()) return form.null;
  bool object = value.is_object();
  std::string text = object ? form.objectOpen : "[";
  bool first = true;
  for (const auto& [name, member] : value.items()) {
    if (!first) text += form.separator;
    first = false;
    if (object) text += form.inner(name) + form.nameSeparator;
    text += form.inner(member);
  }
  return text + (object ? form.objectClose : "]");
}

constexpr textForm kPython{"None", "True", "False", "{", "}", ": ", ", ", pythonRepr};
constexpr textForm kDefault{"<nil>", "true", "false", "map[", "]", ":", " ", defaultText};

}  // namespace

std::string pythonString(const nlohmann::json& value) { return render(value, kPython); }

std::string pythonRepr(const nlohmann::json& value) {
  if (!value.is_string()) return pythonString(value);
  std::string text = "'";
  for (char c : value.get_ref<const std::string&>()) {
    if (c == '\\' || c == '\'') text += '\\';
    text += c;
  }
  return text + "'";
}

std::string defaultText(const nlohmann::json& value) { return render(value, kDefault); }

}  // namespace mcpserve
