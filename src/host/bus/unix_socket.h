// Whether a program listens on a unix socket in the file system, asked the only way that tells:
// by connecting to it. A socket file stays behind when its program ends.
#pragma once

namespace host {

// Connects to the stream socket at `path` and lets go at once; nothing is sent. 0 when a
// program listens there (also when its queue of connections is full), else -errno:
// -ECONNREFUSED when nothing listens or no socket is there, -ENOENT when nothing is at the
// path, -ENAMETOOLONG for a path longer than a socket address holds.
[[nodiscard]] int connectToSocket(const char* path);

}  // namespace host
