// The loops of the reader and input-copying threads: each waits on its source and
// on a stop descriptor, so its owner can always end it.
#pragma once

#include <cstddef>
#include <functional>

#include "velmorrow/internal/nativeproc/output_event.h"

namespace velmorrow::internal::nativeproc {

// Bytes read per chunk.
constexpr std::size_t kReadBufferSize = 32768;

// Reads `source` until end of input, a read failure (published as an event unless
// it is end of input) or `stop` becomes readable; once `finish` is readable, also
// until `source` holds nothing more to read, whoever still holds its other end. Each
// chunk is published as a fresh copy; `publish` may wait for room, as long as the
// owner can end that wait as well as the read. A terminal's "input/output error"
// after its other side closed counts as end of input.
void readStream(const char* stream, int source, int stop, int finish,
                const std::function<void(OutputEvent)>& publish);

// Copies `input` into `terminal` until the input ends, a write fails or `stop`
// becomes readable. Both descriptors may be non-blocking.
void copyInput(int input, int terminal, int stop);

}  // namespace velmorrow::internal::nativeproc
