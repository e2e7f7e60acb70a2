// A blocking HTTP/1.1 client over one loopback socket that reads as the bytes come, for tests and
// benchmarks that look at an answer piece by piece (a stream of server-sent events, say).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
            const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Reads until `needle` has arrived (true) or the peer closed or fell silent (false).
  bool read_until(std::string_view needle) {
    while (received_.find(needle) == std::string::npos)
      if (!read_some()) return false;
    return true;
  }
  // Reads until `needle` has arrived `times` times.
  bool read_until_count(std::string_view needle, std::size_t times) {
    for (;;) {
      std::size_t seen = 0;
      for (auto at = received_.find(needle); at != std::string::npos; at = received_.find(needle, at + 1)) ++seen;
      if (seen >= times) return true;
      if (!read_some()) return false;
    }
  }
  // Reads until the peer closes.
  std::string read_all() {
    while (read_some()) {
    }
    return received_;
  }
  const std::string& received() const { return received_; }
  // Forgets what was read so far (before the next exchange on the same connection).
  void clear() { received_.clear(); }

 private:
  bool read_some() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

}  // namespace test_support
