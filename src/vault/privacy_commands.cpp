#include "vault/privacy_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "core/blocking.hpp"
#include "platform/operations.hpp"
#include "shell/guards.hpp"
#include "shell/settings.hpp"
#include "vault/envelope_client.hpp"
#include "vault/keychain.hpp"
#include "vault/passphrase_change.hpp"
#include "vault/privacy_inventory.hpp"
#include "vault/privacy_migration.hpp"
#include "vault/privacy_storage.hpp"
#include "vault/sealed.hpp"
#include "vault/setup.hpp"
#include "vault/unlocked_vault.hpp"
#include "vault/vault_access.hpp"

namespace telva::vault {
namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;
using shell::JsonText;

// A command argument that holds a secret, wiped when the command ends.
SecretText secret_arg(const Args& args, std::string_view key) {
  std::string value = args.text(key);
  return SecretText::take(value);
}

// The plain projects with a folder, as the migration card lists them: {id, name, working_dir},
// and either `sealed_folder`, the folder that keeping it seals (links followed), or `refusal`
// when it could not be kept.
Json migration_folders_json(const std::vector<platform::SessionInfo>& projects,
                            const shell::FolderPlaces& places) {
  Json out = Json::array();
  for (const auto& p : projects) {
    Json item{{"id", p.id}, {"name", p.name}, {"working_dir", p.working_dir}};
    if (auto kept = kept_folder(p.working_dir, places)) {
      item["sealed_folder"] = std::move(*kept);
    } else {
      item["refusal"] = kept.error();
    }
    out.push_back(std::move(item));
  }
  return out;
}

CommandResult vault_status(CommandContext& ctx, const Args&) {
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  auto username = current_username(ctx.state);
  if (!username) return fail(username.error());

  auto fetched = run_blocking(ctx.pool, kKeyTask, [client = *platform, token = *token] {
    return fetch_key_envelope(*client, token);
  });
  if (!fetched) return fail(fetched.error());
  if (!*fetched) return fail(fetched->error());
  const std::optional<Envelope>& envelope = **fetched;

  // What is installed below goes only to the session that asked: a sign-out (or another
  // sign-in) during the request leaves it with nobody.
  if (!envelope) {
    auto installed =
        shell::install_for_session(ctx.state, *token, [&] { ctx.state.unlocked_vault.clear(); });
    if (!installed) return fail(installed.error());
    return Json{{"state", "setup"}};
  }

  auto held = ctx.state.unlocked_vault.get();
  const bool keep_held = held && held->kid() == envelope->kid;  // caches and all
  std::optional<Key32> key;
  if (!keep_held) {
    // Silent unlock from the keychain. The key must really be the envelope's: the `kid`
    // stored beside it in the entry proves nothing about the key text itself.
    const DeviceKeychain device = device_keychain(ctx);
    // The one prompt of this run, when the keyring is locked: the user may decline it.
    if (auto text = read_device_key(device.keychain, device.service, *username, envelope->kid,
                                    Unlock::ask)) {
      if (auto decoded = decode_key32(text->view()); decoded && key_id(*decoded) == envelope->kid) {
        key = *decoded;
      }
    }
  }
  std::shared_ptr<const UnlockedVault> unlocked;
  auto installed = shell::install_for_session(ctx.state, *token, [&] {
    if (keep_held) {
      unlocked = held;
    } else if (key) {
      unlocked = std::make_shared<const UnlockedVault>(*key);
      ctx.state.unlocked_vault.set(unlocked);
    } else {
      ctx.state.unlocked_vault.clear();
    }
    ctx.state.key_envelope.set(std::make_shared<const Envelope>(*envelope));
  });
  if (!installed) return fail(installed.error());

  // A passphrase change whose outcome this computer never heard: the platform's envelope
  // settles it, and once the vault is open the user gets the new recovery code.
  const std::optional<SecretText> changed_code = settle_passphrase_attempts(
      ctx.state.app_dir(), *envelope, unlocked ? &unlocked->account_key() : nullptr);
  if (!unlocked) return Json{{"state", "locked"}};
  ctx.state.vault_opened();
  auto check = run_blocking(ctx.pool, kCheckTask, [client = *platform, token = *token] {
    return migration_check_task(*client, token);
  });
  if (!check) return fail(check.error());
  if (!*check) return fail(check->error());
  Json reply{{"migration_needed", (*check)->needed}, {"state", "unlocked"}};
  if (!(*check)->folders.empty()) {
    reply["migration_folders"] = migration_folders_json(
        (*check)->folders, shell::folder_places(ctx.state, ctx.env));
  }
  // Noted until the user acknowledges it (vault_confirm): a stop before the page shows it
  // must not lose it.
  if (changed_code) reply["recovery_code"] = std::string(changed_code->view());
  return reply;
}

CommandResult vault_unlock(CommandContext& ctx, const Args& args) {
  const SecretText passphrase = secret_arg(args, "passphrase");
  const bool remember = args.boolean("remember");
  auto envelope = ctx.state.key_envelope.get();
  if (!envelope) return fail(std::string(kEnvelopeMissing));
  // The session the key is opened for; without one the activation refuses.
  const std::string token = shell::require_token(ctx.state).value_or(std::string());

  auto key = run_blocking(ctx.pool, kKeyTask, [envelope, &passphrase] {
    return unwrap_master_key(*envelope, passphrase.view(), UnwrapMode::passphrase);
  });
  if (!key) return fail(key.error());
  if (!*key) {
    // The platform holds the envelope of a change whose success was never seen here: the
    // user may not know that the old passphrase is gone.
    if (key->error() == kWrongPassphrase && is_noted_attempt(ctx.state.app_dir(), *envelope)) {
      return fail(key->error() + std::string(kUseTheNewPassphrase));
    }
    return fail(key->error());
  }
  auto activated =
      activate_account_key(ctx.state, device_keychain(ctx), **key, *envelope, remember, token);
  if (!activated) return fail(activated.error());
  return activation_answer(*activated);
}

// Whether an entry exists: asked without reading it, so a locked keyring is not unlocked.
CommandResult device_key_remembered(CommandContext& ctx, const Args&) {
  auto account = device_key_account(ctx.state);
  if (!account) return Json(false);
  const DeviceKeychain device = device_keychain(ctx);
  return Json(device.keychain.has_item(device.service, *account).value_or(false));
}

// The user's own request: a locked keyring asks again, even after a declined prompt. A key
// that stays in the keychain is never reported as forgotten.
CommandResult forget_device_key(CommandContext& ctx, const Args&) {
  auto account = device_key_account(ctx.state);
  if (!account) return Json(false);
  const DeviceKeychain device = device_keychain(ctx);
  auto deleted = device.keychain.delete_item(device.service, *account, Unlock::ask_again);
  if (!deleted && deleted.error().kind != KeychainError::Kind::unavailable) {
    return fail("La clé n'a pas été oubliée (" + device_key_kept(deleted.error()) + ").");
  }
  return Json(true);
}

CommandResult vault_prepare_setup(CommandContext& ctx, const Args& args) {
  const SecretText passphrase = secret_arg(args, "passphrase");
  const SecretText confirmation = secret_arg(args, "confirmation");
  const bool remember = args.boolean("remember");
  if (auto valid = validate_passphrase(passphrase.view(), confirmation.view()); !valid) {
    return fail(valid.error());
  }
  auto made = run_blocking(ctx.pool, kKeyTask, [&passphrase] {
    return generate_master_key_and_envelope(passphrase.view());
  });
  if (!made) return fail(made.error());
  ctx.state.pending_vault_setup.set(std::make_shared<PendingVaultSetup>(
      PendingVaultSetup{made->envelope, made->account_key, remember, false}));
  return Json(std::string(made->recovery_code.view()));
}

CommandResult vault_prepare_recovery(CommandContext& ctx, const Args& args) {
  const SecretText code = secret_arg(args, "code");
  const SecretText passphrase = secret_arg(args, "passphrase");
  const SecretText confirmation = secret_arg(args, "confirmation");
  if (auto valid = validate_passphrase(passphrase.view(), confirmation.view()); !valid) {
    return fail(valid.error());
  }
  auto envelope = ctx.state.key_envelope.get();
  if (!envelope) return fail(std::string(kEnvelopeMissing));
  auto recovered = run_blocking(ctx.pool, kKeyTask, [envelope, &code, &passphrase] {
    return recovery_key_task(*envelope, code.view(), passphrase.view());
  });
  if (!recovered) return fail(recovered.error());
  if (!*recovered) return fail(recovered->error());
  const RecoveredKey& r = **recovered;
  ctx.state.pending_vault_setup.set(
      std::make_shared<PendingVaultSetup>(PendingVaultSetup{r.envelope, r.account_key, true, true}));
  return Json(std::string(r.recovery_code.view()));
}

CommandResult vault_confirm(CommandContext& ctx, const Args&) {
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  std::shared_ptr<PendingVaultSetup> pending = ctx.state.pending_vault_setup.take();
  if (!pending) {
    // The recovery code of a passphrase change, shown and now acknowledged: its note goes.
    auto envelope = ctx.state.key_envelope.get();
    if (envelope && acknowledge_passphrase_attempt(ctx.state.app_dir(), *envelope)) {
      return JsonText::null();
    }
    return fail(std::string(kNothingToConfirm));
  }

  auto uploaded = run_blocking(
      ctx.pool, kKeyTask,
      [client = *platform, token = *token, envelope = pending->envelope, replace = pending->replace] {
        return upload_envelope(*client, token, envelope, replace);
      });
  if (!uploaded) return fail(uploaded.error());  // the taken set-up is dropped
  if (!*uploaded) {
    // Put it back as it was: the next confirmation sends the same envelope, so the recovery
    // code already shown stays the valid one.
    ctx.state.pending_vault_setup.set(pending);
    return fail(uploaded->error());
  }
  auto activated = activate_account_key(ctx.state, device_keychain(ctx), pending->account_key,
                                        pending->envelope, pending->remember, *token);
  if (!activated) return fail(activated.error());
  return activation_answer(*activated);
}

CommandResult vault_change_passphrase(CommandContext& ctx, const Args& args) {
  const SecretText current = secret_arg(args, "current");
  const SecretText passphrase = secret_arg(args, "passphrase");
  const SecretText confirmation = secret_arg(args, "confirmation");
  if (auto valid = validate_passphrase(passphrase.view(), confirmation.view()); !valid) {
    return fail(valid.error());
  }
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  auto envelope = ctx.state.key_envelope.get();
  if (!envelope) return fail(std::string(kEnvelopeMissing));

  const auto earlier = ctx.state.pending_passphrase_change.get();
  auto changed = run_blocking(ctx.pool, kKeyTask,
                              [client = *platform, token = *token, envelope, earlier, &current,
                               &passphrase, app_dir = ctx.state.app_dir()] {
                                return change_passphrase_task(*client, token, *envelope,
                                                              current.view(), passphrase.view(),
                                                              app_dir, earlier.get());
                              });
  if (!changed) return fail(changed.error());
  if (!*changed) return fail(changed->error());
  ChangedPassphrase& done = **changed;
  // A set-up or recovery prepared before wraps the key under a passphrase that this change
  // replaces (or may have replaced): the acknowledgement of the new code (vault_confirm) must
  // never send it in its place.
  if (!done.uploaded) {
    // The platform may hold this envelope already: the next change to the same passphrase
    // sends it again, so that the recovery code finally shown is the one it keeps.
    auto kept = shell::install_for_session(ctx.state, *token, [&] {
      ctx.state.pending_vault_setup.clear();
      ctx.state.pending_passphrase_change.set(
          std::make_shared<PendingPassphraseChange>(std::move(done.sent)));
    });
    if (!kept) return fail(kept.error());
    return fail(done.uploaded.error());
  }
  auto installed = shell::install_for_session(ctx.state, *token, [&] {
    ctx.state.pending_vault_setup.clear();
    ctx.state.pending_passphrase_change.clear();
    ctx.state.key_envelope.set(std::make_shared<const Envelope>(done.sent.envelope));
  });
  // Signed out meanwhile: the code reaches nobody, and the note stays for the next unlock, as
  // it stays until the user acknowledges the code (vault_confirm).
  if (!installed) return fail(installed.error());
  return Json(std::string(done.sent.recovery_code.view()));
}

}  // namespace

DeviceKeychain device_keychain(const shell::CommandContext& ctx) {
  Keychain& kc = ctx.ports.keychain ? *ctx.ports.keychain : no_keychain();
  return DeviceKeychain{kc, device_key_service(settings::kAppId)};
}

Result<MigrationCheck> migration_check_task(const platform::PlatformClient& platform,
                                            std::string_view token) {
  auto sessions = platform::fetch_all_sessions(platform, token);
  if (!sessions) return fail(sessions.error());
  MigrationCheck check;
  for (auto& s : *sessions) {
    if (s.storage != "plain") continue;
    check.needed = true;
    if (!s.working_dir.empty()) check.folders.push_back(std::move(s));
  }
  auto workflows = platform::fetch_workflows(platform, token);
  if (!workflows) return fail(workflows.error());
  for (const auto& w : *workflows) check.needed = check.needed || !is_sealed_text(w.title);
  return check;
}

Result<RecoveredKey> recovery_key_task(const Envelope& envelope, std::string_view code,
                                       std::string_view new_passphrase) {
  auto key = unwrap_master_key(envelope, code, UnwrapMode::recovery_code);
  if (!key) return fail(key.error());
  auto made = create_vault_envelope(*key, new_passphrase);
  return RecoveredKey{std::move(made.envelope), *key, std::move(made.recovery_code)};
}

Result<ChangedPassphrase> change_passphrase_task(const platform::PlatformClient& platform,
                                                 std::string_view token, const Envelope& envelope,
                                                 std::string_view current,
                                                 std::string_view new_passphrase,
                                                 const std::filesystem::path& app_dir,
                                                 const PendingPassphraseChange* earlier) {
  auto key = unwrap_master_key(envelope, current, UnwrapMode::passphrase);
  if (!key) return fail(key.error());
  ChangedPassphrase out;
  auto again = earlier ? unwrap_master_key(earlier->envelope, new_passphrase, UnwrapMode::passphrase)
                       : Result<Key32>(fail(std::string()));
  if (again && *again == *key) {
    out.sent = PendingPassphraseChange{earlier->envelope,
                                       SecretText(earlier->recovery_code.view())};
  } else {
    auto made = create_vault_envelope(*key, new_passphrase);
    out.sent = PendingPassphraseChange{std::move(made.envelope), std::move(made.recovery_code)};
  }
  // Noted before it leaves: if the platform keeps it and this computer never hears so, the
  // next unlock still finds the code.
  if (auto noted = note_passphrase_attempt(app_dir, *key, out.sent.envelope,
                                           out.sent.recovery_code.view(), envelope);
      !noted) {
    return fail(std::string(kAttemptNotNoted) + noted.error());
  }
  out.uploaded = upload_envelope(platform, token, out.sent.envelope, true);
  if (out.uploaded) return out;
  // No answer, or a failure: the platform's envelope tells what happened.
  auto back = fetch_key_envelope(platform, token);
  if (!back) return out;  // unknown: the note stays for the next unlock
  if (*back && **back == out.sent.envelope) {
    out.uploaded = {};
  } else if (*back) {
    // Keeps a match (shown at unlock), and every attempt while the old envelope is served.
    (void)settle_passphrase_attempts(app_dir, **back, nullptr);
  }
  // No envelope at all: the note stays too; the next envelope the platform serves settles it.
  return out;
}

void register_vault_commands(shell::Registry& registry) {
  registry.add("vault_status", vault_status);
  registry.add("vault_unlock", vault_unlock);
  registry.add("device_key_remembered", device_key_remembered);
  registry.add("forget_device_key", forget_device_key);
  registry.add("vault_prepare_setup", vault_prepare_setup);
  registry.add("vault_prepare_recovery", vault_prepare_recovery);
  registry.add("vault_confirm", vault_confirm);
  registry.add("vault_change_passphrase", vault_change_passphrase);
  register_storage_commands(registry);
  register_migration_commands(registry);
  register_inventory_commands(registry);
}

}  // namespace telva::vault
