// A process for the tests that kill a move for real: it moves one project's history to another
// store with the application's own code (history.db in the given application directory, the
// platform at the given address with the test device's identity) and reports how it ended.
//
//   telva_move_child APP_DIR BASE_URL CERT KEY CA PROJECT TARGET
// The signed-in user's token and the account key (its text form) come in the environment as
// TELVA_TEST_TOKEN and TELVA_TEST_ACCOUNT_KEY. Exit code 0 when the move succeeded, 1 when it
// answered an error (on standard error), 2 for a wrong call.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "core/env.hpp"
#include "history/local_history.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"
#include "platform/platform_client.hpp"
#include "vault/privacy_storage.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace {

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace telva;
  if (argc != 8) {
    std::cerr << "usage: telva_move_child APP_DIR BASE_URL CERT KEY CA PROJECT TARGET\n";
    return 2;
  }
  const std::string app_dir = argv[1];
  const std::string base_url = argv[2];
  const Env env({{"AUTH_PROXY_CERT", argv[3]}, {"AUTH_PROXY_KEY", argv[4]},
                 {"AUTH_PROXY_CA", argv[5]}});
  auto options = platform::device_client_options(env);
  if (!options) {
    std::cerr << options.error() << "\n";
    return 2;
  }
  auto http = platform::build_device_client(*options);
  if (!http) {
    std::cerr << http.error() << "\n";
    return 2;
  }
  auto key = vault::decode_key32(from_env("TELVA_TEST_ACCOUNT_KEY"));
  if (!key) {
    std::cerr << "account key: " << key.error() << "\n";
    return 2;
  }
  auto database = history::open_history_db(app_dir);
  if (!database) {
    std::cerr << database.error() << "\n";
    return 2;
  }

  history::HistoryStores stores;
  stores.platform = std::make_shared<platform::PlatformClient>(
      platform::PlatformClient{base_url, std::move(*http)});
  stores.token = from_env("TELVA_TEST_TOKEN");
  stores.vault = std::make_shared<vault::UnlockedVault>(*key);
  stores.database = std::move(*database);
  stores.memory = std::make_shared<history::MemoryHistory>();

  auto moved = vault::change_storage_mode(stores, argv[6], argv[7]);
  if (!moved) {
    std::cerr << moved.error() << "\n";
    return 1;
  }
  std::cout << moved->storage << "\n";
  return 0;
}
