// Failure points: named steps at which a crash test stops the process, to show
// that what the node wrote before that step is enough to recover from.
//
//   FAILPOINT("cache-replay-after-binlog");        // in the code, between two steps
//
//   sys::failpoint::Arm("cache-replay-after-binlog", 2, sys::failpoint::KillSelf);
//   // in a test's child process: the second time the step is reached the
//   // process ends as kill -9 would end it.
//
// A process can also be armed from its environment, for tests that start the
// built programs: VASK_FAILPOINT=name or name:n (the n-th time, 1 by default)
// kills the process at that step.
//
// FAILPOINT compiles to nothing unless the build defines VASK_FAILPOINTS (test
// builds, CMake option VASK_FAILPOINTS). The armed points are process-wide (a
// crash ends the whole process) and guarded by a mutex: any thread may arm,
// disarm or reach a point.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vask::sys::failpoint {

// Runs action the hit-th time (counting from 1) that name is reached, then
// disarms name. Arming a name again replaces the earlier arming.
void Arm(std::string name, int hit, std::function<void()> action);
void DisarmAll();
// Called by FAILPOINT.
void Hit(std::string_view name);
// Ends the process at once with SIGKILL: no handler, no flush, no destructor.
[[noreturn]] void KillSelf();

}  // namespace vask::sys::failpoint

#ifdef VASK_FAILPOINTS
#define FAILPOINT(name) ::vask::sys::failpoint::Hit(name)
#else
#define FAILPOINT(name) ((void)0)
#endif
