// A browser for the portal sign-in tests: it is handed the address that the application opens
// and visits pages with a real HTTP client, on threads of its own (the application waits for it
// meanwhile), following nothing by itself: each script says where it goes next.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/ports.hpp"
#include "test_device.hpp"

namespace telva::platform::test {

struct Visit {
  int status = 0;  // 0 when the page could not be reached
  std::string body;
  std::optional<std::string> location;
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::string error;
};

// The value of a query parameter of an address, as written (not decoded).
inline std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  std::optional<std::string> found;
  for (;;) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      found = std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return found;
}

// The address with the value of one query parameter replaced.
inline std::string with_param(std::string url, std::string_view name, std::string_view value) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
    if (url.compare(at + 1, key.size(), key) == 0) {
      const auto start = at + 1 + key.size();
      const auto end = url.find('&', start);
      url.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
      return url;
    }
  }
  ADD_FAILURE() << "no parameter " << name << " in " << url;
  return url;
}

class FakeBrowser {
 public:
  using Script = std::function<void(FakeBrowser& browser, std::string opened)>;

  FakeBrowser() : client_(device_client(std::chrono::seconds(20))) {}
  ~FakeBrowser() { join(); }

  // What the opener does with each address: record it and run `script` on a new thread.
  std::function<Status(std::string)> opener(Script script) {
    return [this, script = std::move(script)](std::string url) -> Status {
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, script, url] { script(*this, url); });
      return {};
    };
  }

  Visit get(const std::string& url) {
    Visit v;
    auto reply = client_->send(http::Request("GET", url));
    if (!reply) {
      v.error = reply.error().full_text();
    } else {
      v.status = reply->status;
      v.body = reply->body;
      if (auto h = reply->header("Location")) v.location = std::string(*h);
      if (auto h = reply->header("Content-Type")) v.content_type = std::string(*h);
      if (auto h = reply->header("Cache-Control")) v.cache_control = std::string(*h);
    }
    std::lock_guard lock(mu_);
    visits_.push_back(v);
    return v;
  }

  std::vector<Visit> visits() const {
    std::lock_guard lock(mu_);
    return visits_;
  }

  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::shared_ptr<http::Client> client_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<Visit> visits_;
};

}  // namespace telva::platform::test
