// The task through which every restart and stop of the system goes: after its delay it stops every task, and it
// ends by counting one more shutdown request, which makes main leave its supervision loop.
#pragma once

#include "base/task.h"

class ShutDown : public Task {
 public:
  explicit ShutDown(int delaySeconds);
  void run() override;

 private:
  int delay_;  // seconds
};

// Creates a ShutDown with the delay and starts it detached with a 32 KB stack: its id, or -1.
int startShutDown(int delaySeconds);
