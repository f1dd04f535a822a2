/*
 * Answers one command with a JSON object that sets the platform's account data beside a
 * description of what this computer holds. The command first checks for an open vault and a
 * username, then makes two platform reads in turn on the worker pool, and builds the local entries
 * last. A refused account read becomes a null with its error text, so the local part is still
 * returned. Local figures come from the history database, the size of its file, a flat folder
 * listing and the exchange log, and a file or folder that cannot be read counts as zero.
 */
#include "vault/privacy_inventory.hpp"

#include <system_error>
#include <vector>

#include "core/blocking.hpp"
#include "history/local_history.hpp"
#include "platform/exchange_log.hpp"
#include "platform/operations.hpp"
#include "platform/routes.hpp"
#include "shell/config.hpp"
#include "shell/guards.hpp"
#include "vault/keychain.hpp"
#include "vault/privacy_commands.hpp"
#include "vault/project_fields.hpp"
#include "vault/vault_access.hpp"

namespace telva::vault {

namespace {

namespace stdfs = std::filesystem;
using shell::Args;
using shell::CommandContext;
using shell::CommandResult;

std::uint64_t file_size_or_zero(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Project id to opened name; a later record of the same id wins.
Json project_names(const std::vector<platform::SessionInfo>& sessions, const UnlockedVault& vault) {
  // Starts as an object so that an empty project list gives {} and not null.
  Json names = Json::object();
  for (const auto& s : sessions) names[s.id] = open_project_fields(vault, s).name;
  return names;
}

// Whether the keychain holds the key of the cached envelope for this user, without asking the
// user to unlock it. The secret itself is dropped at once.
bool key_remembered(const CommandContext& ctx, std::string_view username) {
  auto envelope = ctx.state.key_envelope.get();
  // Without a cached envelope there is no key id to look up, so the answer is no and the keychain
  // is not consulted.
  if (!envelope) return false;
  const DeviceKeychain device = device_keychain(ctx);
  return device_key_held(device.keychain, device.service, username, envelope->kid);
}

Json local_entries(const CommandContext& ctx, bool remembered) {
  const stdfs::path& dir = ctx.state.app_dir();
  const stdfs::path history_path = dir / history::kHistoryFileName;
  const stdfs::path index_path = dir / kIndexDirName;
  const stdfs::path config_path = dir / shell::kConfigFileName;

  // A database that cannot be counted shows nothing rather than failing the inventory.
  const history::LocalTotals totals =
      history::local_history_totals(*ctx.state.history_db()).value_or(history::LocalTotals{});
  // A folder that does not exist yet cannot be listed, so its entry shows 0 index and 0 Ko.
  const FolderUsage indexes = folder_usage(index_path);
  const std::size_t exchanges = platform::ExchangeLog::process().size();

  // Built once because both forms of the history entry below use it; the file size is added only
  // when a file really backs the database.
  const std::string counts = std::to_string(totals.conversations) + " conversation(s), " +
                             std::to_string(totals.messages) +
                             " message(s) des projets « sur ce poste »";
  Json local = Json::array();
  if (ctx.state.history_db()->in_memory()) {
    // history.db could not be opened at start: what "local" projects keep lives in memory
    // until the application ends, and no file holds it.
    local.push_back(inventory_entry(
        "Historique local : mémoire de l'application (" + history_path.string() +
            " n'a pas pu être ouvert)",
        counts + ", gardés en mémoire seulement",
        "titres et messages chiffrés avec la clé de chaque projet ; effacés à la fermeture de "
        "l'application"));
  } else {
    local.push_back(inventory_entry(
        "Historique local : " + history_path.string(),
        counts + " (" + std::to_string(kilobytes(file_size_or_zero(history_path))) + " Ko)",
        "titres et messages chiffrés avec la clé de chaque projet ; seuls les dates et les rôles "
        "sont lisibles"));
  }
  if (remembered) {
    local.push_back(inventory_entry(
        "Trousseau du système", "la clé de votre compte (« Se souvenir sur ce poste »)",
        "protégée par le système ; gardée après la déconnexion, effacée par « Oublier ce "
        "poste » (Réglages)"));
  } else {
    local.push_back(inventory_entry("Trousseau du système", "rien (clé non mémorisée)", ""));
  }
  local.push_back(inventory_entry(
      "Index des documents : " + index_path.string(),
      std::to_string(indexes.entries) + " index (un par projet avec dossier), " +
          std::to_string(kilobytes(indexes.bytes)) + " Ko",
      "en clair sur ce poste, comme les fichiers dont il est tiré : passages de texte et "
      "vecteurs"));
  local.push_back(inventory_entry("Configuration : " + config_path.string(),
                                  "adresse du serveur, dernier identifiant utilisé",
                                  "aucun contenu de conversation, aucun mot de passe"));
  local.push_back(inventory_entry(
      "Mémoire de l'application",
      "la clé de votre compte déverrouillée, les conversations non conservées, le journal des "
      "échanges (" + std::to_string(exchanges) + ")",
      "effacée à la déconnexion ou à la fermeture de l'application"));
  local.push_back(inventory_entry(
      "Dossiers de vos projets", "vos fichiers, lus et écrits par l'assistant avec votre accord",
      "inchangés par le chiffrement : ce sont vos fichiers, sur votre poste"));
  return local;
}

CommandResult data_inventory(CommandContext& ctx, const Args&) {
  auto session = require_vault_session(ctx.state);
  if (!session) return fail(session.error());
  auto username = current_username(ctx.state);
  if (!username) return fail(username.error());
  const auto& client = session->platform;
  const std::string& token = session->token;

  // The result has two layers: the outer one tells whether the task itself ran, the inner one what
  // the platform answered. Client and token are captured by value, so the task does not refer to
  // this function's locals.
  auto server = run_blocking(ctx.pool, kInventoryTask,
                             [client, token] { return fetch_account_data(*client, token); });
  // Only a task that could not run fails the command; a platform error is inside the inner result
  // and is reported in the answer below.
  if (!server) return fail(server.error());

  // The names are a courtesy: without the list the page shows its own placeholder.
  Json names = Json::object();
  auto sessions = run_blocking(ctx.pool, kInventoryTask, [client, token] {
    return platform::fetch_all_sessions(*client, token);
  });
  // Both layers must hold before the double dereference; if either fails, names stays an empty
  // object.
  if (sessions && *sessions) names = project_names(**sessions, *session->vault);

  Json result = Json::object();
  if (*server) {
    result["server"] = std::move(**server);
  } else {
    result["server"] = nullptr;
    result["error"] = server->error();
  }
  result["names"] = std::move(names);
  result["local"] = local_entries(ctx, key_remembered(ctx, *username));
  result["localTitle"] = kLocalTitle;
  return result;
}

}  // namespace

Json inventory_entry(std::string where, std::string what, std::string form) {
  // The three parameters are all strings, so swapped arguments would compile; callers pass where,
  // what, form, whatever the order of the keys here.
  return Json{{"form", std::move(form)}, {"what", std::move(what)}, {"where", std::move(where)}};
}

Result<Json> fetch_account_data(const platform::PlatformClient& platform, std::string_view token) {
  return platform::call_route(platform, platform::RouteId::account_data, token, {},
                              platform::read_json_value);
}

// Integer division drops the remainder: 1023 bytes give 0, 1536 give 1 and 2048 give 2.
std::uint64_t kilobytes(std::uint64_t bytes) { return bytes / 1024; }

// A folder with one 3000-byte file, a link to it and a subfolder gives 3 entries and 3000 bytes,
// which the inventory shows as 2 Ko.
FolderUsage folder_usage(const stdfs::path& folder) {
  FolderUsage usage;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return usage;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the walk but keeps what was counted so far, so the totals may
    // be partial.
    if (ec) break;
    std::error_code entry_ec;
    // Looks at the link itself and not at its target, so a link counts as an entry but adds no
    // bytes. The separate error code keeps one bad entry from being taken for a failure of the
    // listing.
    const stdfs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;  // an entry that cannot be read does not count
    ++usage.entries;
    // The entry is already counted here, so a file whose size cannot be read still counts, with 0
    // bytes.
    if (stdfs::is_regular_file(status)) usage.bytes += file_size_or_zero(it->path());
  }
  return usage;
}

void register_inventory_commands(shell::Registry& registry) {
  registry.add("data_inventory", data_inventory);
}

}  // namespace telva::vault
