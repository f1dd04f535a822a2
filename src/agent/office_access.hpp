// The project's access to the office worker, which reads and writes Office and PDF documents
// in its own process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "files/office.hpp"

namespace telva::agent {

// The project's folder exactly as the project record gives it, and the application directory.
using OfficeClient = files::OfficeClient;

// The worker calls of the two office tools.
class OfficeWorker {
 public:
  virtual ~OfficeWorker() = default;
  // The document's text, for the tool arguments {path}.
  virtual Result<std::string> read(const OfficeClient& client, const Json& arguments,
                                   std::string_view base_url, std::string_view token) const = 0;
  // Runs a write request built from the whole tool arguments.
  virtual Result<std::string> write(const OfficeClient& client, const Json& arguments) const = 0;
};

// The application's office worker: each call runs one worker process.
const OfficeWorker& office_worker();

// The name this access had while the application had no worker yet.
[[deprecated("use office_worker()")]] inline const OfficeWorker& unavailable_office_worker() {
  return office_worker();
}

}  // namespace telva::agent
