// Reaping killed child processes away from the driver threads. A killed child may take a while
// before it can be reaped (uninterruptible sleep, or a tracer that holds on to its exit), and a
// driver's stop must never wait for that.
#pragma once

namespace vorn {

// Takes over the pidfd of a child that was sent SIGKILL but isn't reaped yet: one process-wide
// thread reaps the child once it can and then closes the descriptor.
void reap_in_background(int pidfd);

}  // namespace vorn
