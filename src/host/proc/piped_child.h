// A child process fed and read through pipes: its standard input is a pipe the helper writes,
// its standard output and standard error one pipe the helper reads. The wait for its exit
// hands the output over chunk by chunk on the waiting thread, as a background read that
// notifies through the event loop would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/fd.h"
#include "host/base/system_types.h"

namespace host {

struct WaitLimits {
  std::chrono::milliseconds total;  // from the start of the child until it is told to end
  std::chrono::milliseconds grace;  // from SIGTERM to SIGKILL
};

class PipedChild {
 public:
  // One completed read of the output; empty at the end of it.
  using ChunkHandler = std::function<void(std::string_view chunk)>;

  PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();

  // Arms one read of the output. The wait hands what it reads to the handler and reads no
  // more until the handler (or the caller, before the start) arms the next.
  void readInBackground() { readArmed_ = true; }

  // Hands one completed read to the handler as the wait does: only when a read is armed, which
  // it uses up. False when none was armed. The wait's own reads go through here; tests drive
  // a handler with it, without a child.
  bool handOver(std::string_view chunk, const ChunkHandler& onChunk);

  // Makes write() send to `input` instead of a child's standard input (made non-blocking), so
  // that a test can read what a handler answers without a child.
  void attachInput(Fd input);

  // Starts the program behind `program` (see openTrustedProgram) with argv[0] `name` and
  // `args`, as spawnChildAt does. From here until the wait has ended, SIGTERM, SIGINT and
  // SIGHUP sent to the helper are taken by the wait instead of ending the helper.
  [[nodiscard]] bool launch(const Fd& program, const std::string& name,
                            const std::vector<std::string>& args);

  // Sends bytes to the child's input and never blocks: what the pipe does not take now is
  // kept, in memory that is wiped once sent, and sent while waiting. Nothing is sent once the
  // child has closed its input, nor while more than 1 MiB waits unsent (the bytes are dropped
  // whole, so that a child that never reads cannot make the helper grow without bound).
  void write(std::string_view bytes);

  // Waits until the child has exited, handing each completed read to `onChunk`, one at a time
  // and in order. Ends when the child exits, whatever the output is doing (a grandchild that
  // holds the pipe open does not keep it waiting). After `limits.total`, or when one of the
  // signals above arrives, the child gets SIGTERM and `limits.grace` later SIGKILL, and no
  // more output is handled. Returns the child's exit status when it exited by itself, and
  // nothing when it was ended by a signal, was told to end, or was never started.
  [[nodiscard]] std::optional<int> waitUntilExit(const ChunkHandler& onChunk, WaitLimits limits);

 private:
  class StopSignals;
  struct Input;

  // The loop of the wait; true when the child was told to end.
  [[nodiscard]] bool serve(const ChunkHandler& onChunk, WaitLimits limits);
  void readChunk(const ChunkHandler& onChunk);
  void flushInput();
  void signalChild(int sig) const;
  [[nodiscard]] std::optional<int> reap();

  Fd input_;   // write end of the child's standard input
  Fd output_;  // read end of its standard output and error
  Fd pidfd_;
  Pid pid_ = -1;
  bool readArmed_ = false;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<StopSignals> stop_;
  std::unique_ptr<Input> pending_;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace host
