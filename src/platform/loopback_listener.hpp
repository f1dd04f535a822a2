// A one-off HTTP/1.1 listener on 127.0.0.1, on a port the system chooses, for a browser that
// comes back to the application (the portal sign-in). A thread of its own accepts connections
// and reads request heads; the owner takes the complete requests one at a time with next(),
// answers each one, and the connection is then closed. Request bodies are not read.
//
// Bounded on every side: a few dozen connections at once, 16 KiB of request head, 10 s for a
// connection to send its head, 2 s to write an answer. Once closed (or destroyed) the port is
// released and nothing queued is answered any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/result.hpp"

namespace telva::platform {

// Reads "METHOD SP TARGET SP HTTP/x.y" from the first line of a request head: the method a
// token, the target non-empty without controls or spaces. False for anything else.
bool parse_request_line(std::string_view head, std::string& method, std::string& target);

struct LoopbackResponse {
  int status = 200;
  std::vector<http::Header> headers;  // Content-Length and Connection are added
  std::string body;
};

class LoopbackListener {
 public:
  struct Limits {
    std::size_t max_connections = 32;
    std::size_t max_queued = 32;
    std::size_t max_head_bytes = 16 * 1024;
    std::chrono::milliseconds head_deadline{10000};
    std::chrono::milliseconds write_deadline{2000};
  };

  // One request taken from the listener. Answer it once with respond(); a request dropped
  // without an answer is closed.
  class Incoming {
   public:
    Incoming(Incoming&& other) noexcept;
    Incoming& operator=(Incoming&& other) noexcept;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    ~Incoming();

    const std::string& method() const { return method_; }
    // The request target as sent ("/callback?state=..."), not decoded.
    const std::string& target() const { return target_; }
    // Writes the answer and closes the connection. A failure to write is not reported: the
    // browser may have gone.
    void respond(const LoopbackResponse& response);

   private:
    friend class LoopbackListener;
    Incoming(int fd, std::string method, std::string target,
             std::chrono::milliseconds write_deadline);
    int fd_ = -1;
    std::string method_;
    std::string target_;
    std::chrono::milliseconds write_deadline_{2000};
  };

  // Binds 127.0.0.1 with a port chosen by the system and starts listening. The error is the
  // system's text.
  static Result<std::unique_ptr<LoopbackListener>> open(Limits limits);
  static Result<std::unique_ptr<LoopbackListener>> open() { return open(Limits{}); }

  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The port the system gave, or none when it cannot be read.
  std::optional<std::uint16_t> port() const;

  // Waits up to `wait` for the next complete request. None when nothing came in time; an error
  // (the system's text) once the listener has failed.
  Result<std::optional<Incoming>> next(std::chrono::milliseconds wait);

  // Stops accepting, releases the port and drops every connection still open or queued.
  // Idempotent; the destructor calls it.
  void close();

 private:
  struct Impl;
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace telva::platform
