#include <malloc.h>

#include "absl/synchronization/mutex.h"
#include "cmd/root.hpp"

namespace {

// Process-wide settings that must be in place before the first thread starts.
void TuneProcess() {
  // Debian's abseil checks every lock taken for deadlock cycles, gRPC's own
  // locks included: a cost on every call for a check meant for debugging.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // glibc gives threads that allocate at once arenas of their own, and each
  // keeps its peak; a couple of shared arenas hold the footprint down.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main() {
  TuneProcess();
  tavrin::cmd::Execute();
}
