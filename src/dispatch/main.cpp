#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "host/log/log.h"
#include "host/proc/process_start.h"

int main(int argc, char** argv) {
  host::prepareProcess();
  host::startLog();
  host::logProcessStart();
  // Failures travel as results; only an allocation that fails can throw, and it must not end
  // the helper with anything but a failure status.
  try {
    const dispatch::Args args(argc, argv);
    return dispatch::dispatch(args);
  } catch (...) {
    return -1;
  }
}
