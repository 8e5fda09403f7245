/*
 * Makes an agent's input pipe and starts a request reading from a given descriptor.
 */
#include "velmorrow/internal/nativeproc/input_pipe.h"

#include <utility>

namespace velmorrow::internal::nativeproc {

base::Result<base::Pipe> MakeInputPipe() {
  base::Pipe pipe = TRY(base::MakePipe());
  TRY(base::SetNonBlocking(pipe.Write.Get()));
  return pipe;
}

base::Result<std::unique_ptr<OwnedProcess>> StartWithInput(StartRequest request,
                                                           base::UniqueFd input) {
  // Start receives only the raw number; input closes when this function returns.
  request.Stdin = input.Get();
  return Start(request);
}

}  // namespace velmorrow::internal::nativeproc
