#include "host/bus/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "host/base/fd.h"
#include "temp_dir.h"

namespace host {
namespace {

using testing_support::TempDir;

// A stream socket bound at `path`, listening with room for `backlog` connections not yet
// accepted.
Fd listenAt(const std::string& path, int backlog) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

TEST(UnixSocket, OnlyAListenerAnswers) {
  TempDir dir;
  const std::string socket = dir / "bus";
  {
    const Fd listener = listenAt(socket, 8);
    EXPECT_EQ(connectToSocket(socket.c_str()), 0);
  }
  EXPECT_EQ(connectToSocket(socket.c_str()), -ECONNREFUSED) << "the socket file stays behind";
  dir.write("file", "not a socket");
  EXPECT_EQ(connectToSocket((dir / "file").c_str()), -ECONNREFUSED);
  EXPECT_EQ(connectToSocket((dir / "missing").c_str()), -ENOENT);
  EXPECT_EQ(connectToSocket(("/" + std::string(200, 'x')).c_str()), -ENAMETOOLONG);
}

// A listener that does not accept fills its queue; it still listens, and the caller is not
// held until it accepts.
TEST(UnixSocket, AFullQueueStillListens) {
  TempDir dir;
  const std::string socket = dir / "busy";
  const Fd listener = listenAt(socket, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connectToSocket(socket.c_str()), 0) << i;
}

}  // namespace
}  // namespace host
