/*
 * Defines the sentinel errors Chan returns for closed, full and empty channels.
 */
#include "base/concurrency/chan.h"

namespace base {

const Error ErrChanClosed = Sentinel("send on closed channel");
const Error ErrChanFull = Sentinel("channel full");
const Error ErrChanEmpty = Sentinel("channel empty");

}  // namespace base
