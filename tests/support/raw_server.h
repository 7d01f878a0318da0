#pragma once

// A TCP server on 127.0.0.1 (port 0) for what a real HTTP server will not do: stall before its
// headers, close in the middle of a body, or act as a proxy. Each connection gets a thread; the
// request head (up to its blank line) is read and its first line recorded, then the test's
// handler answers on the socket, which is closed when the handler returns.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tidewell::testing {

class RawServer {
 public:
  // Called with the connected socket and the request head as read.
  using Handler = std::function<void(RawServer& server, int fd, const std::string& head)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw test server: cannot listen");
    }
    port = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("raw test server: pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    Release();
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The first lines of the requests read so far ("GET /x HTTP/1.1").
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // For handlers that must hang: waits until the test ends (or Release).
  void Stall() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Writes all of data (best effort: a peer that went away ends it).
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  int port = 0;

 private:
  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    handler_(*this, fd, head);
    ::close(fd);
  }

  Handler handler_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds to it
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> requests_;
};

}  // namespace tidewell::testing
