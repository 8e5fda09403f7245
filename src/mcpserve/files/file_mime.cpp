/*
 * Maps a file name to a media type by the extension of its last path element, looked up in a fixed
 * table of 41 extensions. The lookup tries the extension as given first, then lower-cased, and
 * falls back to the caller's type.
 */
#include "mcpserve/files/file_mime.h"

#include <array>
#include <utility>

#include "base/system/path.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

// A fixed table rather than the system's mime.types, so the same file gets the same type
// on every machine.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
}};

// A linear scan of the table; an empty view means the extension is not listed, which the caller
// treats as no match.
std::string_view lookUp(std::string_view extension) {
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return {};
}

}  // namespace

std::string fileMIME(std::string_view name, std::string_view fallback) {
  std::string element = base::BasePath(name);
  // The last dot of the base name decides: "archive.tar.gz" gives ".gz", and a dot in a folder
  // name is never seen.
  std::size_t dot = element.rfind('.');
  if (dot == std::string::npos) return std::string(fallback);
  // The extension keeps its dot, as the table keys do; a name ending in "." yields ".", which no
  // key matches.
  std::string_view extension = std::string_view(element).substr(dot);
  std::string_view type = lookUp(extension);
  // The lower-cased copy is made only when the exact lookup fails, so "PHOTO.JPG" finds ".jpg"
  // here.
  if (type.empty()) type = lookUp(base::LowerASCII(extension));
  return std::string(type.empty() ? fallback : type);
}

}  // namespace mcpserve
