/*
 * Keeps a bounded tail of a stream by appending, then trimming from the front.
 */
#include "velmorrow/internal/lines/tail.h"

namespace velmorrow::internal::lines {

void AppendTail(std::string& tail, std::string_view data, std::size_t limit) {
  // Data that alone fills the limit replaces the tail with its last limit bytes, so the string
  // never grows first.
  if (data.size() >= limit) {
    tail.assign(data.substr(data.size() - limit));
    return;
  }
  tail.append(data);
  if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

}  // namespace velmorrow::internal::lines
