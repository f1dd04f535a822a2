// The loopback HTTP server: lets local programs list, read and write files of the current
// project's working folder, with the same confinement as every other file service. Every
// request must carry "Authorization: Bearer {LOCAL_AGENT_WRITE_TOKEN}"; without a configured
// token every request is refused. Binding the port is also how the application makes sure only
// one instance runs: when the port is taken, the new instance says so and ends with code 1.
//
// One thread serves every request, strictly one after the other; connections are read side by
// side, and a request's head is judged (route, token) before its body is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "files/fileops.hpp"
#include "shell/settings.hpp"

namespace telva::shell {
class WorkingFolderSlot;
}

namespace telva::files {

inline constexpr std::string_view kContentTypeJson = "application/json; charset=utf-8";

// --- Requests and replies, without the network ------------------------------------------------

struct LocalHeader {
  std::string name;
  std::string value;
};

struct LocalRequest {
  std::string method;
  std::string target;  // as received: path, then "?" and the query
  std::vector<LocalHeader> headers;
  std::string body;
};

struct LocalResponse {
  int status = 200;
  std::vector<LocalHeader> headers;  // besides Content-Type, which every reply has
  std::string body;
};

// What one request is answered with. `port` is reported by GET /status.
LocalResponse route_local_request(const LocalRequest& request,
                                  const shell::WorkingFolderSlot& working_dir,
                                  const std::optional<std::string>& write_token, std::uint16_t port);

// The refusal of a request judged on its head alone (unknown route: 404; token missing or
// wrong: 401), or none when its body may be read and the request carried out.
std::optional<LocalResponse> refuse_local_request(std::string_view method, std::string_view target,
                                                  const std::vector<LocalHeader>& headers,
                                                  const std::optional<std::string>& write_token);

LocalResponse json_error_response(int status, std::string_view message);
LocalResponse json_ok_response(const OJson& value);
LocalResponse json_names_response(const std::vector<std::string>& names);

// The decoded value of the first "path" pair of the query; none when there is no query, a pair
// without "=" comes first, or the decoded bytes are not UTF-8. "+" stays "+".
std::optional<std::string> query_path_param(std::string_view target);

Result<std::string> read_docx_in_folder(const ProjectFolder& folder, std::string_view resolved);
Status write_docx_in_folder(const ProjectFolder& folder, std::string_view resolved,
                            const std::vector<std::string>& paragraphs);

// --- The server -------------------------------------------------------------------------------

struct LocalServerSettings {
  std::shared_ptr<shell::WorkingFolderSlot> working_dir;
  std::optional<std::string> write_token;
  std::uint16_t port = settings::kLocalServerPort;  // 0: any free port (tests)
  // A request body past this size is refused rather than held in memory.
  std::uint64_t max_body_bytes = std::uint64_t{256} << 20;
};

// Why binding failed.
struct BindFailure {
  bool address_in_use = false;
  std::string text;
};

class LocalServer {
 public:
  // Listens on 127.0.0.1:{port}.
  static std::expected<std::unique_ptr<LocalServer>, BindFailure> bind(LocalServerSettings settings);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // The port listened on (the one chosen by the system when 0 was asked).
  std::uint16_t port() const;
  // Serves on the calling thread until stop() or a failure of the listener.
  void run();
  // Ends run() soon; any thread.
  void stop();

  struct Impl;

 private:
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The message shown when the port cannot be bound.
std::string bind_failure_message(const BindFailure& failure, std::uint16_t port);

// The server thread's body: binds, then serves for the life of the process. When the port
// cannot be bound it writes the reason on standard error, shows the dialog "Impossible de
// démarrer" and, once it is closed, ends the application with code 1.
void local_server_main(LocalServerSettings settings, Dialogs& dialogs, AppControl& app);

}  // namespace telva::files
