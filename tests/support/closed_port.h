#pragma once
// A port on 127.0.0.1 where nothing listens (it was free a moment ago): a service that is down.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumorel::test {

inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace lumorel::test
