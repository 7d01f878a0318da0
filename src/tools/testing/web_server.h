#pragma once

// A local HTTP server for the web tool tests: httplib on 127.0.0.1 with a port of its own,
// routes set by the test, every request path recorded, stopped on destruction.

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::tools::testing {

class WebServer {
 public:
  WebServer() {
    // One request per connection: a kept-alive connection of the shared client would hold the
    // server's stop for its read time-out.
    server.set_keep_alive_max_count(1);
    // Recorded before the route runs, so that a request is listed once its reply is out.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.path + (req.params.empty() ? "" : "?" + query(req)));
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~WebServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts serving after the routes have been added.
  void Start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing until the loop runs: a test that sends nothing would hang at exit.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // The paths (with the query as the client sent it) of the requests answered so far.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  httplib::Server server;
  int port = 0;

 private:
  static std::string query(const httplib::Request& req) {
    std::string q = req.target;
    size_t at = q.find('?');
    return at == std::string::npos ? "" : q.substr(at + 1);
  }

  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace tidewell::tools::testing
