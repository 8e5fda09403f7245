/*
 * Reads a PROPFIND multistatus body with pugixml into JSON entries. davFileEntries checks the
 * size, parses, refuses any doctype node, then walks the root element's children; localName and
 * child match elements by the name after any prefix, text joins character data, and fileEntry
 * builds one entry from a response and its first propstat.
 */
#include "mcpserve/storage/dav_multistatus.h"

#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/storage/storage_internal.h"

namespace mcpserve {
namespace {

// Without DTDs, whose entities could expand without bound; pugixml expands only XML's
// own entities and character references.
constexpr unsigned int kParseOptions =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_doctype;
// Checked before each push, so a reply with more responses fails instead of being cut short;
// responses without a propstat are not counted.
constexpr std::size_t kMaxListingEntries = 20000;

// The name after the first colon, or the whole name: "D:href" and "href" both give "href".
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element with this local name; an empty node when there is none.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node node : parent.children())
    if (node.type() == pugi::node_element && localName(node) == name) return node;
  // An empty node converts to false, and child of it finds nothing, so chained lookups on a
  // missing element give an empty node and text gives "".
  return {};
}

// The element's character data, its text and CDATA pieces joined.
std::string text(const pugi::xml_node& element) {
  std::string value;
  for (pugi::xml_node node : element.children())
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) value += node.value();
  return value;
}

// False when resourcetype is absent, since the inner lookup then runs on an empty node.
bool isCollection(const pugi::xml_node& properties) {
  return static_cast<bool>(child(child(properties, "resourcetype"), "collection"));
}

nlohmann::json fileEntry(const pugi::xml_node& response, const pugi::xml_node& propstat) {
  pugi::xml_node properties = child(propstat, "prop");
  auto property = [&properties](std::string_view name) { return text(child(properties, name)); };
  // A getcontentlength of " 42 " gives 42; "4k" or an absent property gives 0.
  return nlohmann::json{
      {"path", text(child(response, "href"))},
      {"name", property("displayname")},
      {"kind", isCollection(properties) ? "collection" : "file"},
      {"size", parseDecimal(base::TrimSpace(property("getcontentlength"))).value_or(0)},
      {"mime", property("getcontenttype")},
      {"etag", property("getetag")},
      {"updated_at", property("getlastmodified")},
  };
}

}  // namespace

base::Result<nlohmann::json> davFileEntries(std::string_view body) {
  if (body.size() > kMaxListingBytes)
    return base::Fail(base::Errorf("WebDAV listing exceeds the %d-byte limit", kMaxListingBytes));
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), kParseOptions);
  if (!parsed)
    return base::Fail(base::Errorf("invalid WebDAV multistatus: %s at offset %d",
                                   parsed.description(), parsed.offset));
  // parse_doctype keeps a declared DTD as a node among the document's top-level children, which
  // lets it be found and refused here.
  for (pugi::xml_node node : document.children())
    if (node.type() == pugi::node_doctype)
      return base::Fail(base::New("invalid WebDAV multistatus: a DTD is not accepted"));
  nlohmann::json entries = nlohmann::json::array();
  // Only direct children of the root element are visited.
  for (pugi::xml_node response : document.document_element().children()) {
    if (response.type() != pugi::node_element || localName(response) != "response") continue;
    pugi::xml_node propstat = child(response, "propstat");
    if (!propstat) continue;
    if (entries.size() == kMaxListingEntries)
      return base::Fail(base::Errorf("WebDAV listing exceeds %d entries", kMaxListingEntries));
    entries.push_back(fileEntry(response, propstat));
  }
  return entries;
}

}  // namespace mcpserve
