/*
 * Looks for a newer release, downloads its archive, verifies and installs it, then offers a
 * restart. run_auto_update repeats update_once, which builds a new Updater for each attempt and
 * takes it through check, download and install in that order. The manifest only proposes an
 * update: the archive must carry a valid signature, and the version and platform in that
 * signature's trusted comment are compared before download hands over the bytes. Those checks are
 * in download, so install must be given only what download returned.
 */
#include "shell/updater.hpp"

#include <exception>

#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "shell/settings.hpp"

namespace telva::shell {
namespace {

#if defined(__x86_64__)
// Becomes part of the platform name, such as linux-x86_64, which is compared exactly with manifest
// keys and signed fields. Changing the spelling here would make published releases stop matching.
constexpr std::string_view kMachine = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kMachine = "aarch64";
#else
constexpr std::string_view kMachine = "unknown";
#endif

constexpr std::string_view kQuestionTitle = "Mise à jour";
constexpr std::string_view kRestartNow = "Redémarrer maintenant";
constexpr std::string_view kLater = "Plus tard";

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && text::ascii_iequals(url.substr(0, kScheme.size()), kScheme);
}

// Texts from outside, shortened for an error line.
std::string shown(std::string_view s) {
  // The limit counts characters, not bytes. A text of exactly 200 is shown whole, while one of 201
  // is cut to 200 and gets the ellipsis.
  constexpr std::size_t kMax = 200;
  std::string out = text::from_utf8_lossy(text::take_chars(s, kMax));
  if (text::char_count(s) > kMax) out += "…";
  return out;
}

bool success(int status) { return status >= 200 && status < 300; }

std::string status_text(const http::Response& reply, const http::Request& request) {
  return "réponse HTTP " + std::to_string(reply.status) + " pour " + request.display_url();
}

// Puts the manifest prefix before the reader's error, so that a field that cannot be read is
// reported like the other manifest errors.
Result<std::string> string_field(const json::RecordReader& r, std::string_view field) {
  auto v = r.string(field);
  if (!v) return fail("manifeste illisible : " + v.error());
  return v;
}

}  // namespace

// --- Settings --------------------------------------------------------------------------------

std::string this_platform() { return "linux-" + std::string(kMachine); }

UpdaterSettings UpdaterSettings::built_in() {
  UpdaterSettings s;
  const std::string endpoint = text::is_blank(settings::kUpdateEndpoint)
                                   ? update_endpoint_for(settings::kDefaultServerUrl)
                                   : std::string(settings::kUpdateEndpoint);
  // A server address that does not parse gives an empty endpoint. It is left out, so has_endpoint
  // answers false and the task switches itself off.
  if (!endpoint.empty()) s.endpoints.push_back(endpoint);
  s.pubkey = std::string(settings::kUpdatePubkey);
  return s;
}

std::string update_endpoint_for(std::string_view server_url) {
  auto address = http::parse_web_address(server_url);
  if (!address) return {};
  // Only the host is taken from the server address; the scheme is https whatever the address used,
  // and the path is fixed.
  return "https://" + address->host + "/downloads/update/latest.json";
}

// Uses the same blank test as Updater::create. A list holding only blank entries therefore
// disables the task once, where create would otherwise fail on each round.
bool UpdaterSettings::has_endpoint() const {
  for (const auto& e : endpoints) {
    if (!text::is_blank(e)) return true;
  }
  return false;
}

// --- The update service ----------------------------------------------------------------------

Result<Updater> Updater::create(const UpdaterSettings& settings, std::string_view running_version,
                                UpdaterOptions options) {
  Updater u;
  for (const auto& e : settings.endpoints) {
    if (text::is_blank(e)) continue;
    // Blank entries are skipped, but one address without https refuses the whole updater, even
    // when other entries are valid.
    if (!is_https(e)) return fail("adresse de mise à jour invalide (https:// attendu) : " + shown(e));
    u.endpoints_.push_back(e);
  }
  if (u.endpoints_.empty()) return fail("aucune adresse de mise à jour configurée");
  if (text::is_blank(settings.pubkey)) return fail("aucune clé publique de mise à jour configurée");
  auto key = minisign::read_public_key(settings.pubkey);
  if (!key) return fail("clé publique de mise à jour illisible : " + key.error());
  u.key_ = *key;
  auto running = parse_semver(running_version);
  if (!running) return fail("version de l'application : " + running.error());
  // The parsed form serves the comparisons; the text is kept beside it for messages.
  u.running_ = std::move(*running);
  u.running_text_ = std::string(running_version);
  u.user_agent_ = "telva-desk-updater/" + std::string(running_version);
  // Must be settled before the options are stored, because check looks up this name in the
  // manifest and check_signed_platform compares it with the signed one.
  if (options.platform.empty()) options.platform = this_platform();

  http::ClientOptions client_options;
  client_options.default_headers.push_back({"User-Agent", u.user_agent_});
  client_options.extra_roots = options.extra_roots;
  auto client = http::Client::create(std::move(client_options));
  if (!client) return fail(client.error());
  u.client_ = std::move(*client);
  u.options_ = std::move(options);
  return u;
}

// Answers an update, an empty optional when nothing newer is published, or the last endpoint's
// error. Endpoints are tried in order and the first usable answer ends the search. If the first
// times out and the second publishes the running version, the result is empty and the timeout is
// not reported.
Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : endpoints_) {
    http::Request request("GET", endpoint);
    request.header("Accept", "application/json")
        .timeout(options_.manifest_timeout)
        .max_body(options_.max_manifest_bytes);
    auto reply = client_->send(request);
    if (!reply) {
      last_error = reply.error().full_text();
      continue;
    }
    if (reply->status == 204) return std::optional<Update>{};  // nothing published
    if (!success(reply->status)) {
      last_error = status_text(*reply, request);
      continue;
    }

    auto manifest = json::parse_value(reply->body);
    if (!manifest) {
      last_error = "manifeste illisible : " + manifest.error();
      continue;
    }
    if (!manifest->is_object()) {
      last_error = "manifeste illisible : " + json::invalid_type(*manifest, "map");
      continue;
    }
    // Written as a lambda so that its early returns leave only this manifest: a failure is
    // recorded in last_error and the loop goes on to the next endpoint.
    auto read = [&]() -> Result<std::optional<Update>> {
      auto top = json::RecordReader::open(*manifest, "UpdateManifest",
                                          {"version", "url", "signature", "platforms"});
      if (!top) return fail("manifeste illisible : " + top.error());
      auto version = string_field(*top, "version");
      if (!version) return fail(version.error());
      auto published = parse_semver(*version);
      if (!published) return fail("manifeste illisible : " + published.error());
      // Only a greater version is offered: never a downgrade, never the same one again.
      if (compare_semver(*published, running_) <= 0) return std::optional<Update>{};

      // Two manifest shapes are accepted. Without platforms, or with null there, url and signature
      // are read from the top level; otherwise they come from this platform's entry alone, and the
      // top-level ones are not used.
      const Json* release = &*manifest;
      if (const Json* platforms = top->get("platforms"); platforms && !platforms->is_null()) {
        if (!platforms->is_object()) {
          return fail("manifeste illisible : `platforms` : " +
                      json::invalid_type(*platforms, "map"));
        }
        const auto it = platforms->find(options_.platform);
        // By now a newer version has been announced, so a missing entry is an error and not
        // "nothing newer". It lets the next endpoint be tried.
        if (it == platforms->end()) {
          return fail("le manifeste ne publie pas la version " + *version + " pour " +
                      options_.platform);
        }
        release = &*it;
      }
      if (!release->is_object()) {
        return fail("manifeste illisible : " + json::invalid_type(*release, "map"));
      }
      auto fields = json::RecordReader::open(*release, "Release", {"url", "signature"});
      if (!fields) return fail("manifeste illisible : " + fields.error());
      auto url = string_field(*fields, "url");
      if (!url) return fail(url.error());
      auto signature = string_field(*fields, "signature");
      if (!signature) return fail(signature.error());
      if (!is_https(*url)) return fail("adresse d'archive refusée (https:// attendu) : " + shown(*url));
      return Update{std::move(*version), std::move(*url), std::move(*signature)};
    };
    auto update = read();
    if (update) return update;
    last_error = update.error();
  }
  // create refuses an empty endpoint list, so reaching this point means at least one endpoint
  // failed and last_error has been set.
  return fail(last_error);
}

Result<std::string> Updater::download(const Update& update) const {
  // Read before the request, so a signature that cannot be decoded costs no archive transfer.
  auto signature = minisign::read_signature(update.signature);
  if (!signature) return fail("signature illisible : " + signature.error());

  http::Request request("GET", update.url);
  request.header("Accept", "application/octet-stream")
      .timeout(options_.download_timeout)
      .max_body(options_.max_archive_bytes);
  auto reply = client_->send(request);
  if (!reply) return fail(reply.error().full_text());
  if (!success(reply->status)) return fail(status_text(*reply, request));

  // Must come before the two checks below: they read the trusted comment, which proves nothing
  // until the signature has been verified.
  if (auto ok = minisign::verify(key_, *signature, telva::as_bytes(std::string_view(reply->body))); !ok) {
    return fail("signature invalide : " + ok.error());
  }
  if (auto ok = check_signed_version(signature->trusted_comment, update.version); !ok) {
    return fail(ok.error());
  }
  if (auto ok = check_signed_platform(signature->trusted_comment); !ok) return fail(ok.error());
  // The body is a member of the reply, not a local variable, so without the explicit move the
  // whole archive would be copied.
  return std::move(reply->body);
}

// The manifest is not signed: the version that counts is the one in the signature's trusted
// comment, which must be the announced one and newer than the running one.
Status Updater::check_signed_version(std::string_view trusted_comment,
                                     std::string_view announced) const {
  const auto versions = minisign::comment_fields(trusted_comment, "version");
  if (versions.empty()) return fail("la signature ne porte pas de version");
  // With two version fields it would be unclear which one was meant, so neither is used.
  if (versions.size() > 1) return fail("la signature porte plusieurs versions");
  const std::string version = shown(versions[0]);
  // The comparison is on the exact text. A manifest that announces 1.5.0 but points to a correctly
  // signed 1.3.0 archive is stopped here, which keeps an old release from being passed off as new.
  if (versions[0] != announced) {
    return fail("la signature est celle de la version " + version + ", pas de la version " +
                shown(announced));
  }
  auto parsed = parse_semver(versions[0]);
  // Repeats the test made in check, this time on the signed value, so download holds to the rule
  // whatever Update it is given. A version that does not parse gets the same refusal.
  if (!parsed || compare_semver(*parsed, running_) <= 0) {
    return fail("la version signée " + version + " n'est pas plus récente que la version en cours " +
                running_text_);
  }
  return {};
}

// The manifest's platform entry is not signed either: an archive made for another machine,
// listed under this one, would replace a program that runs with one that cannot start (and so
// can never update itself again). The signed platform and archive name must be this system's.
Status Updater::check_signed_platform(std::string_view trusted_comment) const {
  const auto platforms = minisign::comment_fields(trusted_comment, "platform");
  const auto files = minisign::comment_fields(trusted_comment, "file");
  if (platforms.size() > 1) return fail("la signature porte plusieurs plateformes");
  if (files.size() > 1) return fail("la signature porte plusieurs noms d'archive");
  // One of the two fields is enough, but each one that is present must match.
  if (platforms.empty() && files.empty()) return fail("la signature ne porte pas de plateforme");
  if (!platforms.empty() && platforms[0] != options_.platform) {
    return fail("la signature est celle de la plateforme " + shown(platforms[0]) +
                ", pas de la plateforme " + options_.platform);
  }
  // For linux-x86_64 the name must end in "-linux-x86_64.tar.gz", so app-linux-aarch64.tar.gz is
  // refused. The leading hyphen makes the platform a whole part of the name.
  if (!files.empty() && !files[0].ends_with("-" + options_.platform + ".tar.gz")) {
    return fail("la signature est celle de l'archive " + shown(files[0]) +
                ", pas d'une archive pour la plateforme " + options_.platform);
  }
  return {};
}

// Works from the archive bytes alone, so the update's own fields are not used. A target given in
// the options takes the place of the running installation.
Status Updater::install(const Update&, std::string_view archive) const {
  InstallTarget target;
  if (options_.target) {
    target = *options_.target;
  } else {
    auto running = running_install_target();
    if (!running) return fail(running.error());
    target = std::move(*running);
  }
  return install_bundle(target, archive, options_.faults);
}

// --- The task --------------------------------------------------------------------------------

Result<UpdateOutcome> update_once(const AutoUpdate& task) {
  const std::string version =
      task.version.empty() ? std::string(settings::kVersion) : task.version;
  auto updater = Updater::create(task.settings, version, task.updater);
  if (!updater) return fail(updater.error());

  auto update = updater->check();
  if (!update) return fail(with_context("vérification", update.error()));
  if (!*update) return UpdateOutcome::nothing_newer;
  const std::string v = (*update)->version;
  {
    // The inner block frees the archive before the restart question, which may stay open for a
    // long time.
    auto archive = updater->download(**update);
    if (!archive) return fail(with_context("téléchargement de la version " + v, archive.error()));
    auto installed = updater->install(**update, *archive);
    if (!installed) return fail(with_context("installation de la version " + v, installed.error()));
  }

  const std::string question = "La version " + v +
                               " de l’application vient d’être installée.\n\nRedémarrer "
                               "maintenant pour l’utiliser ? Sinon, elle sera active au "
                               "prochain lancement.";
  // The new version is already installed at this point, so the answer decides only when it takes
  // effect. Without an app to restart, a yes also ends as restart_declined.
  if (ask_restart(task, question) && task.app) {
    task.app->restart();
    return UpdateOutcome::restarting;
  }
  return UpdateOutcome::restart_declined;
}

// True only when the user picks the restart button; having no dialogs, a closed question or an
// error all give false.
bool ask_restart(const AutoUpdate& task, std::string_view text) {
  if (!task.dialogs) return false;
  TaskPool& pool = task.pool ? *task.pool : TaskPool::shared();
  try {
    // The question waits on the pool, as every blocking wait does, not on the task's thread.
    auto answer = pool.submit([dialogs = task.dialogs, text = std::string(text)] {
      return dialogs->ask(kQuestionTitle, text, DialogLevel::info,
                          {std::string(kRestartNow), std::string(kLater)});
    });
    // Blocks until the question is answered, and throws again here whatever the job threw, which
    // is why it stands inside the try.
    const auto choice = answer.get();
    // The choice is an index into the labels given to ask: 0 is the restart button and 1 is "Plus
    // tard". Reordering the labels would reverse the meaning.
    return choice && *choice == 0;
  } catch (...) {
    return false;  // a question that could not be asked counts as "later"
  }
}

void run_auto_update(const AutoUpdate& task, std::stop_token stop) {
  if (!task.settings.has_endpoint()) {
    diag::write(diag::kApp,
                "mise à jour automatique désactivée : aucune adresse de mise à jour n'est "
                "configurée dans cette version de l'application.");
    return;
  }
  // Nothing is downloaded for an installation that could not be replaced.
  auto target = task.updater.target ? Result<InstallTarget>(*task.updater.target)
                                    : running_install_target();
  // An installation that cannot be located and one that cannot be replaced end in the same status,
  // so one log line covers both.
  Status replaceable = target ? check_replaceable(*target) : Status(fail(target.error()));
  if (!replaceable) {
    diag::write(diag::kApp, "mise à jour automatique désactivée : " + replaceable.error());
    return;
  }
  Sleeper& sleeper = task.sleeper ? *task.sleeper : Sleeper::real();
  sleeper.sleep(kFirstUpdateDelay);
  // The stop request is read only here, after a wait, so an attempt already under way runs to its
  // end.
  while (!stop.stop_requested()) {
    auto outcome = update_once(task);
    // An update has been installed, whether or not the restart was accepted. This process still
    // reports the old version, so another round would find the same release newer and install it
    // again.
    if (outcome && *outcome != UpdateOutcome::nothing_newer) return;
    // A failed attempt is logged and tried again after the usual interval, while finding nothing
    // newer leaves no trace in the log.
    if (!outcome) diag::write(diag::kApp, with_context("mise à jour automatique", outcome.error()));
    sleeper.sleep(kUpdateInterval);
  }
}

}  // namespace telva::shell
