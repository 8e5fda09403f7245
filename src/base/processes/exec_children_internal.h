// Run's side of the child registry behind ChildWatch.
#pragma once

namespace base::exec::internal {

// Around each spawn: Begin before it, End after it with the child's pid (0 when the
// spawn failed). Watches wait while a spawn is in progress.
void BeginChildSpawn();
void EndChildSpawn(int pid);
// After the child is reaped.
void ChildReaped(int pid);

}  // namespace base::exec::internal
