#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "host/log/log.h"
#include "host/proc/process_start.h"

int main(int argc, char** argv) {
  const bool mayRun = host::prepareProcess();
  host::startLog();
  host::logProcessStart();
  // Failures travel as results; only an allocation that fails can throw, and it must not end
  // the helper with anything but a failure status.
  try {
    // Copied also when nothing runs: the secrets leave the process list all the same.
    const dispatch::Args args(argc, argv);
    return mayRun ? dispatch::dispatch(args) : dispatch::refuse(args);
  } catch (...) {
    return -1;
  }
}
