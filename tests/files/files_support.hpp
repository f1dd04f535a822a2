// Fixtures of the office and runtime tests: executable scripts, runtime packs made at test
// time, and a local HTTPS server that serves them.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "support/release_signing.hpp"

namespace telva::testing {

// The interpreter of the build's virtual environment, which has the worker's libraries.
std::filesystem::path venv_python();

// `request` with the member `folder` that the application adds to every worker request: here
// the folder that holds its `path`, pinned as it is now.
Json in_folder_of_path(Json request);

// Writes an executable file (mode 0755).
void write_script(const std::filesystem::path& path, const std::string& content);

// A pack whose python/bin/python3 is a shell script, plus a library file.
std::string make_runtime_pack();

// The trusted test authority, for clients of PackServer.
http::Certificates test_roots();

// An HTTPS server on 127.0.0.1 (a free port) that serves files under /downloads/.
class PackServer {
 public:
  PackServer();
  ~PackServer();
  PackServer(const PackServer&) = delete;
  PackServer& operator=(const PackServer&) = delete;

  // https://127.0.0.1:{port}/downloads/python-runtime
  std::string base_url() const;
  // https://127.0.0.1:{port}
  std::string origin() const;

  // What GET {path} answers.
  void serve(const std::string& path, std::string body);
  void fail_with(const std::string& path, int status);
  // Sends the headers of the whole body, then `bytes` bytes of it, then closes.
  void cut_after(const std::string& path, std::size_t bytes);
  // Every reply waits this long first.
  void delay_ms(int ms);
  // GET {path} answers `status` with a Location header (relative or absolute).
  void redirect(const std::string& path, int status, const std::string& location);
  // The body of {path} starts only this long after its head has gone.
  void pause_body(const std::string& path, int ms);

  // The paths requested, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telva::testing
