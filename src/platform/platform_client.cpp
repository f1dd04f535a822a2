#include "platform/platform_client.hpp"

namespace telva::platform {

Result<std::shared_ptr<http::Client>> build_mtls_client(const Env&) {
  return fail("client HTTPS : pas encore disponible");
}

}  // namespace telva::platform
