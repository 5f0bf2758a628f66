// The helper's audit trail: lines for the system log, written only when an administrator
// switched it on in /etc/quon/helper.conf. Off, nothing is sent and the socket is not opened.
// A line that cannot be sent at once is lost; logging never blocks or fails a command.
#pragma once

#include <string_view>

namespace host {

enum class LogLevel { off, refusals, all };

// Reads the settings file once; anything but a sound file of root's means off. Called once,
// after the process start.
void startLog();

// Connects the log's socket now, when logging is on: a process about to give up the calls that
// open and connect a socket still sends its lines afterwards.
void openLogNow();

// One line per run at info, with `all` only. `word` is the command word, or "no command" for a
// word that is none (its text might be a misplaced secret).
void logRun(std::string_view word, unsigned callerUid, bool succeeded);
// A path the helper refused or left unchanged, and why: at notice, with refusals or all.
void logRefusal(std::string_view path, std::string_view reason);
// An operation that failed, with errno's name: at err, with refusals or all. A negative number,
// as the inner helpers return it, stands for its opposite.
void logFailure(std::string_view what, int errorNumber);

}  // namespace host
