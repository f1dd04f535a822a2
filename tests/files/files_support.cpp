#include "files_support.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

#include "files/office.hpp"
#include "support/temp_dir.hpp"

namespace telva::testing {

Json in_folder_of_path(Json request) {
  const auto folder =
      std::filesystem::canonical(std::filesystem::path(request.at("path").get<std::string>())
                                     .parent_path());
  request["folder"] = files::worker_folder(files::pinned_now(folder.string()));
  return request;
}

std::filesystem::path venv_python() {
  return std::filesystem::path(TELVA_SOURCE_DIR) / "build" / "venv" / "bin" / "python";
}

void write_script(const std::filesystem::path& path, const std::string& content) {
  write_file(path, content);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

std::string make_runtime_pack() {
  return make_tar_gz({
      TarEntry::dir("python"),
      TarEntry::dir("python/bin"),
      TarEntry::file("python/bin/python3", "#!/bin/sh\necho fake python \"$@\"\n", 0755),
      TarEntry::symlink("python/bin/python", "python3"),
      TarEntry::file("python/lib/python3.12/os.py", "# os\n"),
  });
}

http::Certificates test_roots() {
  auto roots = http::Certificates::from_pem(read_file(std::string(TELVA_PKI_DIR) + "/ca.pem"));
  if (!roots) throw std::runtime_error(roots.error());
  return *roots;
}

struct PackServer::Impl {
  httplib::SSLServer server{(std::string(TELVA_PKI_DIR) + "/server.pem").c_str(),
                            (std::string(TELVA_PKI_DIR) + "/server.key").c_str()};
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, std::string> bodies;
  std::map<std::string, int> statuses;
  std::map<std::string, std::size_t> cuts;
  std::map<std::string, std::pair<int, std::string>> redirects;
  std::map<std::string, int> body_pauses;
  int delay = 0;
  std::vector<std::string> requests;
};

PackServer::PackServer() : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  if (!im.server.is_valid()) throw std::runtime_error("test HTTPS server cannot start");
  im.server.Get(R"(/downloads/.*)", [&im](const httplib::Request& req, httplib::Response& res) {
    int delay = 0;
    std::optional<std::string> body;
    std::optional<int> status;
    std::optional<std::size_t> cut;
    std::optional<std::pair<int, std::string>> redirect;
    int body_pause = 0;
    {
      std::lock_guard lock(im.mu);
      im.requests.push_back(req.path);
      delay = im.delay;
      if (auto it = im.bodies.find(req.path); it != im.bodies.end()) body = it->second;
      if (auto it = im.statuses.find(req.path); it != im.statuses.end()) status = it->second;
      if (auto it = im.cuts.find(req.path); it != im.cuts.end()) cut = it->second;
      if (auto it = im.redirects.find(req.path); it != im.redirects.end()) redirect = it->second;
      if (auto it = im.body_pauses.find(req.path); it != im.body_pauses.end()) {
        body_pause = it->second;
      }
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (redirect) {
      res.status = redirect->first;
      res.set_header("Location", redirect->second);
      res.set_content("ailleurs", "text/plain");
      return;
    }
    if (body && body_pause > 0) {
      auto shared = std::make_shared<std::string>(*body);
      res.set_content_provider(
          shared->size(), "application/gzip",
          [shared, body_pause](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) std::this_thread::sleep_for(std::chrono::milliseconds(body_pause));
            sink.write(shared->data() + offset, shared->size() - offset);
            return true;
          });
      return;
    }
    if (status) {
      res.status = *status;
      res.set_content("refusé", "text/plain");
      return;
    }
    if (!body) {
      res.status = 404;
      return;
    }
    if (cut) {
      auto shared = std::make_shared<std::string>(*body);
      const std::size_t keep = *cut;
      res.set_content_provider(shared->size(), "application/gzip",
                               [shared, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < keep) {
                                   sink.write(shared->data() + offset, keep - offset);
                                   return true;
                                 }
                                 return false;  // the connection is closed mid-body
                               });
      return;
    }
    res.set_content(*body, "application/gzip");
  });
  im.port = im.server.bind_to_any_port("127.0.0.1");
  if (im.port <= 0) throw std::runtime_error("test HTTPS server cannot bind");
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  // stop() is a no-op until the loop runs: wait for it, so that the destructor always ends it.
  for (int i = 0; i < 5000 && !im.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

PackServer::~PackServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PackServer::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/downloads/python-runtime";
}

void PackServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->bodies[path] = std::move(body);
}

void PackServer::fail_with(const std::string& path, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->statuses[path] = status;
}

void PackServer::cut_after(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->cuts[path] = bytes;
}

void PackServer::delay_ms(int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = ms;
}

void PackServer::redirect(const std::string& path, int status, const std::string& location) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects[path] = {status, location};
}

void PackServer::pause_body(const std::string& path, int ms) {
  std::lock_guard lock(impl_->mu);
  impl_->body_pauses[path] = ms;
}

std::string PackServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> PackServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace telva::testing
