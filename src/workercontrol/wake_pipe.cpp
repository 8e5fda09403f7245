#include "workercontrol/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace workercontrol {

base::Result<wakePipe> wakePipe::Make() { return wakePipe(TRY(base::MakePipe(O_NONBLOCK))); }

void wakePipe::Raise() const {
  // The byte is never read, so one is enough; once the pipe is full a further write
  // fails at once (non-blocking) and the pipe is readable all the same.
  char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(pipe_.Write.Get(), &byte, 1);
}

}  // namespace workercontrol
