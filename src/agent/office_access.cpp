/*
 * Forwards the two office calls to the files layer through one shared object that holds no state
 * of its own.
 */
#include "agent/office_access.hpp"

namespace telva::agent {
namespace {

class ProcessOffice final : public OfficeWorker {
 public:
  Result<std::string> read(const OfficeClient& client, const Json& arguments,
                           std::string_view base_url, std::string_view token) const override {
    return client.read(arguments, base_url, token);
  }
  Result<std::string> write(const OfficeClient& client, const Json& arguments) const override {
    return files::build_write_request(client, arguments);
  }
};

}  // namespace

const OfficeWorker& office_worker() {
  // Built on the first call and shared by later ones; callers must not delete it.
  static const ProcessOffice office;
  return office;
}

}  // namespace telva::agent
