// The helper mode's main routine: reads the app's operations, one JSON line at a time, until a
// stop, the end of input or SIGTERM/SIGINT, then takes every mounted project down.
#pragma once

#include "drive/helper/helper.h"

namespace tundro::helper {

// Routes SIGTERM and SIGINT to a pipe that the reader watches beside its input; the previous
// handlers come back when it goes.
class SignalPipe {
  public:
    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    bool ok() const { return read_fd_ >= 0; }
    int fd() const { return read_fd_; }

  private:
    int read_fd_ = -1;
};

// Reads operations from `input_fd` and hands each to the helper; the upkeep loop runs beside.
// Returns once the helper has shut down.
void run_stdio(Helper& helper, int input_fd, const SignalPipe& signals);

}  // namespace tundro::helper
