#include "mcpserve/files/change_witness.h"

namespace mcpserve {
namespace {

// One per thread: a synchronisation's writes all run on the thread that called it, and a
// writer on another thread (a concurrent tool call) is none of its changes.
thread_local ChangeWitness* listening = nullptr;

}  // namespace

ScopedChangeWitness::ScopedChangeWitness(ChangeWitness& witness) : previous_(listening) {
  listening = &witness;
}

ScopedChangeWitness::~ScopedChangeWitness() { listening = previous_; }

ChangeWitness* currentChangeWitness() { return listening; }

}  // namespace mcpserve
