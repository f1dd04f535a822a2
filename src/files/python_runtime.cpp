/*
 * Provides the Python interpreter the office tools run on, by one of two routes.
 * ensure_python_runtime installs a prebuilt pack named by a JSON lock: it downloads the archive,
 * compares its SHA-256 with the lock's, unpacks it beside its final place and renames it there.
 * ensure_pyenv instead builds a virtual environment with the computer's own Python and fills it
 * through pip. Both routes count as ready only while a ".ready" file holds the expected text,
 * which is written last, and both install under one process-wide mutex, checking again once they
 * hold it.
 */
#include "files/python_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/archive.hpp"
#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/request.hpp"

namespace telva::embedded {
// The sizes are declared beside the arrays because an array of unknown bound has none here; the
// views built from them rely on the size and need no closing zero byte.
extern const char runtime_lock_json[];
extern const std::size_t runtime_lock_json_size;
extern const char requirements_txt[];
extern const std::size_t requirements_txt_size;
}  // namespace telva::embedded

namespace telva::files {

namespace stdfs = std::filesystem;

namespace {

// 256 KiB (256 × 1024 bytes), handed to the client's send along with the sink.
constexpr std::size_t kDownloadChunk = 262144;
constexpr int kMaxRedirects = 5;

// The one lock under which packs are downloaded and unpacked in this process.
std::mutex& install_mutex() {
  // Not recursive: code that runs while it is held, callbacks included, must not call
  // ensure_python_runtime or ensure_pyenv, or the thread would wait for itself.
  static std::mutex mu;
  return mu;
}

// stat follows symbolic links, so a "python3" that links to a regular file counts, while a
// dangling link, a directory or a path that cannot be examined gives false.
bool regular_file_at(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<RuntimeAsset> read_asset(const Json& value) {
  auto r = json::RecordReader::open(value, "Asset", {"file", "sha256"});
  if (!r) return fail(r.error());
  auto file = r->string("file");
  if (!file) return fail(file.error());
  auto sha = r->string("sha256");
  if (!sha) return fail(sha.error());
  return RuntimeAsset{std::move(*file), std::move(*sha)};
}

}  // namespace

// Turns the lock's text into a RuntimeLock, stopping at the first error. Blank strings pass here;
// choose_pack gives them their meaning.
Result<RuntimeLock> parse_runtime_lock(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return fail(value.error());
  auto r = json::RecordReader::open(*value, "RuntimeLock", {"version", "base_url", "platforms"});
  if (!r) return fail(r.error());
  RuntimeLock lock;
  auto version = r->string("version");
  if (!version) return fail(version.error());
  auto base = r->string("base_url");
  if (!base) return fail(base.error());
  auto platforms = r->value("platforms");
  if (!platforms) return fail(platforms.error());
  // Checked before the loop, which needs an object to walk through.
  if (!platforms->is_object()) return fail(json::invalid_type(*platforms, "a map"));
  lock.version = std::move(*version);
  lock.base_url = std::move(*base);
  // One malformed entry rejects the whole lock, even when it belongs to a platform other than the
  // one running.
  for (const auto& [key, item] : platforms->items()) {
    auto asset = read_asset(item);
    if (!asset) return fail(asset.error());
    lock.platforms.emplace(key, std::move(*asset));
  }
  return lock;
}

std::string_view embedded_runtime_lock() {
  return {embedded::runtime_lock_json, embedded::runtime_lock_json_size};
}

std::string_view embedded_requirements() {
  return {embedded::requirements_txt, embedded::requirements_txt_size};
}

// The key is settled when the program is compiled, not by asking the system: a 64-bit Intel build
// for Linux gives "linux-x86_64". It must match a key of the lock's "platforms" letter for letter,
// since choose_pack looks it up as it is.
std::string platform_key() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  std::string arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  std::string arch = "aarch64";
#elif defined(__i386__)
  std::string arch = "x86";
#else
  std::string arch = "unknown";
#endif
  return os + "-" + arch;
}

stdfs::path runtime_python_path(const stdfs::path& pack_dir) {
  return pack_dir / "python" / "bin" / "python3";
}

// Ready takes both the interpreter file and a marker holding the expected digest. A lock that
// keeps its version but changes its digest therefore makes an installed pack count as not ready,
// and it is installed again. Case and outer blanks do not matter, so "AB12" matches a marker of
// "ab12" followed by a newline.
bool runtime_is_ready(const stdfs::path& interpreter, const stdfs::path& pack_dir,
                      std::string_view expected) {
  if (!regular_file_at(interpreter)) return false;
  auto marker = fs::read_if_exists(pack_dir / ".ready", 4096);
  // The first test covers a failed read, the second a marker that does not exist; either way the
  // pack is installed again.
  if (!marker || !*marker) return false;
  return text::ascii_iequals(text::trim(**marker), text::trim(expected));
}

std::string install_error(std::string_view url, std::string_view error) {
  return "installation du module Python de l’application (téléchargé une seule fois depuis " +
         std::string(url) + ") : " + std::string(error);
}

// Only `expected` is trimmed, as it comes from a hand-editable lock; `computed` is taken to be
// bare hex digits, as FileSink::finish returns them. Case is ignored on both sides.
Status check_sha256(std::string_view computed, std::string_view expected) {
  if (text::ascii_iequals(computed, text::trim(expected))) return {};
  return fail("empreinte inattendue (" + std::string(computed) + ", attendu " +
              std::string(expected) + ") : fichier altéré ou incomplet");
}

// --- Download -------------------------------------------------------------------------------

namespace {

// Writes the body to the target file while hashing it. The file is created only once a head
// that is not an error has arrived.
class FileSink final : public http::BodySink {
 public:
  FileSink(const stdfs::path& target, std::string display_url)
      : target_(target), display_url_(std::move(display_url)) {}
  ~FileSink() override {
    // Reached with an open descriptor only when the transfer broke off before finish, which takes
    // the descriptor over. The partial file stays; removing it is up to the caller.
    if (fd_ >= 0) ::close(fd_);
  }

  bool on_head(const http::Response& head) override {
    got_head_ = true;
    // An error reply is turned away before the open, so its body never lands in the target nor
    // truncates what is there.
    if (head.status >= 400 && head.status <= 599) {
      error_ = "téléchargement : réponse HTTP " + platform::status_text(head.status) + " pour " +
               display_url_;
      return false;
    }
    // O_TRUNC drops the remains of an earlier attempt, O_NOFOLLOW refuses a symbolic link in the
    // target's place, and 0600 keeps the unverified file to its owner.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = fs::errno_text(errno);
      return false;
    }
    return true;
  }

  bool on_data(std::string_view chunk) override {
    if (auto st = process::write_all(fd_, chunk); !st) {
      error_ = st.error();
      return false;
    }
    // Hashed only after the write succeeded, so the digest covers exactly the bytes handed to the
    // file, in their order.
    hash_.update(chunk);
    return true;
  }

  // Forces the content to stable storage and closes the file.
  Result<std::string> finish() {
    if (fd_ < 0) {
      // A reply without body still makes an (empty) file.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) return fail(fs::errno_text(errno));
    }
    const int fd = fd_;
    // Given up before any step that can fail, so that the destructor cannot close the same number
    // a second time, when another thread may already have been given it.
    fd_ = -1;
    if (::fsync(fd) != 0) {
      // Kept aside because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return fail(fs::errno_text(err));
    }
    // close can still report a write error, so the digest is returned only after it succeeds.
    if (::close(fd) != 0) return fail(fs::errno_text(errno));
    return hex::encode(hash_.finish());
  }

  bool got_head() const { return got_head_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  stdfs::path target_;
  std::string display_url_;
  int fd_ = -1;
  bool got_head_ = false;
  // Why a callback returned false: the HTTP status, the failed open or the failed write.
  std::optional<std::string> error_;
  crypto::Sha256 hash_;
};

}  // namespace

// Returns the digest of what arrived without judging it: the caller must compare it before using
// the file. After a failure a partial target may remain, which the caller removes.
Result<std::string> download_with_sha256(std::string_view url, const stdfs::path& target,
                                         const DownloadOptions& options) {
  http::ClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.timeout = options.timeout;
  client_options.extra_roots = options.extra_roots;
  auto client = http::Client::create(std::move(client_options));
  if (!client) return fail(client.error());

  http::Request request("GET", url);
  // Release hosts often answer with a redirect to where the file lies; one deadline covers
  // every hop and the whole body.
  request.follow_redirects(kMaxRedirects).whole_exchange_timeout();
  FileSink sink(target, request.display_url());
  auto reply = (*client)->send(request, sink, kDownloadChunk);
  // The sink's own reason comes first, because it names the cause of a stop the sink asked for
  // itself, whatever send reports about it.
  if (sink.error()) return fail(*sink.error());
  if (!reply) {
    const std::string text = reply.error().full_text();
    // Once a head has arrived the transfer was under way, so the message speaks of an interruption
    // rather than of a download that never began.
    return fail(sink.got_head() ? "téléchargement interrompu : " + text
                                : "téléchargement : " + text);
  }
  return sink.finish();
}

// --- Unpacking ------------------------------------------------------------------------------

namespace {

// Works in an order that spares the installed pack as long as possible: unpack into staging, check
// the result, and only then remove the old pack and move the new one in. Staging is left behind on
// failure for extract_runtime_archive to delete.
Status install_unpacked(const stdfs::path& archive, const stdfs::path& staging,
                        const stdfs::path& pack_dir, std::string_view expected) {
  std::error_code ec;
  stdfs::create_directories(staging, ec);
  if (ec) return fail(fs::error_code_text(ec));

  // What would reach outside the folder, and devices, pipes and sockets, which have no place
  // in a pack, are left out.
  tar::ExtractOptions unpack;
  unpack.on_unsafe = tar::OnUnsafe::skip;
  if (auto st = tar::extract_tar_gz_file(archive, staging, unpack); !st) {
    return fail("extraction : " + st.error());
  }
  // Tested while the old pack is still in place, so an archive with another layout costs nothing
  // but the staging folder.
  if (!regular_file_at(runtime_python_path(staging))) {
    return fail("archive inattendue : interpréteur Python introuvable");
  }
  // symlink_status looks at the entry itself, so even a dangling link is found and removed,
  // without touching what it points to. The removal is needed because rename cannot replace a
  // directory that has content.
  if (stdfs::symlink_status(pack_dir, ec).type() != stdfs::file_type::not_found) {
    stdfs::remove_all(pack_dir, ec);
    if (ec) return fail(fs::error_code_text(ec));
  }
  if (::rename(staging.c_str(), pack_dir.c_str()) != 0) return fail(fs::errno_text(errno));
  // The marker last: a pack interrupted before this line is installed again from scratch.
  return fs::write_atomic(pack_dir / ".ready", text::trim(expected), 0644);
}

}  // namespace

Status extract_runtime_archive(const stdfs::path& archive, const stdfs::path& pack_dir,
                               std::string_view expected) {
  // A sibling of the pack, so that a rename can put it in place without copying: for a pack folder
  // "1.2" it is "1.2.extracting".
  const stdfs::path staging =
      pack_dir.parent_path() / (pack_dir.filename().string() + ".extracting");
  std::error_code ec;
  // Clears what an interrupted run left, so that old files do not mix with the new ones.
  stdfs::remove_all(staging, ec);
  auto st = install_unpacked(archive, staging, pack_dir, expected);
  // If only the marker failed, staging has already been renamed and this finds nothing; the pack
  // then stays without a marker and does not count as ready.
  if (!st) stdfs::remove_all(staging, ec);
  return st;
}

// Frees the space of earlier packs, as far as it can: errors are dropped, since a leftover folder
// does no harm to the current pack. Any other folder under `root` goes too, including abandoned
// ".extracting" ones, so nothing else may be kept in folders there.
void remove_other_versions(const stdfs::path& root, std::string_view version) {
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename() == version) continue;
    std::error_code type_ec;
    // Plain files and symbolic links stay, even links to directories.
    if (entry.symlink_status(type_ec).type() != stdfs::file_type::directory) continue;
    std::error_code remove_ec;
    stdfs::remove_all(entry.path(), remove_ec);
  }
}

// --- The pack -------------------------------------------------------------------------------

namespace {

// The pack that applies to this platform, if any.
struct PackChoice {
  RuntimeLock lock;
  std::string key;                   // the platform key looked up
  std::optional<RuntimeAsset> asset;  // none: no pack applies
  // Tells this case from a platform without an entry, which python_warmup passes over in silence;
  // `asset` is empty in both.
  bool unpublished = false;          // the platform has an entry, but a blank version or digest
};

Result<PackChoice> choose_pack(const RuntimeOptions& options) {
  auto lock = parse_runtime_lock(options.lock_text ? std::string_view(*options.lock_text)
                                                   : embedded_runtime_lock());
  if (!lock) return fail("runtime.lock.json invalide : " + lock.error());
  PackChoice choice{std::move(*lock), options.platform.value_or(platform_key()), {}, false};
  const auto found = choice.lock.platforms.find(choice.key);
  if (found == choice.lock.platforms.end()) return choice;
  // An entry that is present but blank is no error: it leads to the same fallback as a missing
  // one.
  if (text::is_blank(choice.lock.version) || text::is_blank(found->second.sha256)) {
    choice.unpublished = true;
    return choice;
  }
  choice.asset = found->second;
  return choice;
}

}  // namespace

// Has three outcomes: an error, an empty optional when no pack applies and the caller must find
// Python another way, or the path of a ready interpreter. The digest from the lock decides
// throughout, whether the pack is already there or has just arrived.
Result<std::optional<stdfs::path>> ensure_python_runtime(const stdfs::path& app_dir,
                                                         const RuntimeOptions& options) {
  const Env& env = env_of(options.env);
  auto choice = choose_pack(options);
  if (!choice) return fail(choice.error());
  if (!choice->asset) return std::optional<stdfs::path>{};
  const RuntimeLock& lock = choice->lock;
  const RuntimeAsset& asset = *choice->asset;

  const stdfs::path root =
      stdfs::path(env.get("TELVA_RUNTIME_DIR").value_or(app_dir.string())) / "python-runtime";
  const stdfs::path pack = root / lock.version;
  const stdfs::path python = runtime_python_path(pack);
  // The usual case, answered without the mutex, so a long installation under way for something
  // else does not hold it up.
  if (runtime_is_ready(python, pack, asset.sha256)) return std::optional(python);

  std::lock_guard guard(install_mutex());
  if (options.on_install_lock) options.on_install_lock();
  // Another thread may have installed the pack while this one waited for the mutex; without this
  // second look it would be downloaded again.
  if (runtime_is_ready(python, pack, asset.sha256)) return std::optional(python);

  std::string base = lock.base_url;
  // Replaces only where the archive comes from. The file name and digest still come from the lock,
  // so another host must serve the very same bytes.
  if (auto own = env.get("PYTHON_RUNTIME_BASE_URL");
      own && text::is_valid_utf8(*own) && !text::is_blank(*own)) {
    base = *own;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With its final slashes removed, a base ending in "/packs//" and a file "a.tar.gz" give
  // "/packs/a.tar.gz".
  const std::string url = base + "/" + asset.file;

  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) return fail("préparation du module Python : " + fs::error_code_text(ec));

  const stdfs::path part = root / (asset.file + ".part");
  DownloadOptions download;
  download.extra_roots = options.extra_roots;
  Status outcome;
  if (auto digest = download_with_sha256(url, part, download); !digest) {
    outcome = fail(digest.error());
  } else if (auto same = check_sha256(*digest, asset.sha256); !same) {
    outcome = same;
  } else {
    outcome = extract_runtime_archive(part, pack, asset.sha256);
  }
  // Done before the outcome is looked at, so the archive goes after success and failure alike.
  // remove_other_versions would not take it, as it deletes only directories.
  stdfs::remove(part, ec);
  if (!outcome) return fail(install_error(url, outcome.error()));

  // Comes last, so that the older versions outlive a failed installation of the new one.
  remove_other_versions(root, lock.version);
  return std::optional(python);
}

// Installs the pack ahead of its first use. Nothing is returned: a failure is only logged, and the
// next call of ensure_python_runtime tries again.
void python_warmup(const stdfs::path& app_dir, const RuntimeOptions& options) {
  // A build whose pack for this platform is not published yet says so once, rather than
  // leaving the reader to wonder where the office tools' Python comes from.
  if (auto choice = choose_pack(options); choice && choice->unpublished) {
    diag::write(diag::kApp, "module Python : aucun module publié pour " + choice->key +
                                ", environnement Python du poste préparé au premier usage");
    return;
  }
  auto python = ensure_python_runtime(app_dir, options);
  if (!python) {
    diag::write(diag::kApp,
                "module Python non installé (nouvel essai au premier usage) : " + python.error());
  } else if (*python) {
    diag::write(diag::kApp, "module Python prêt : " + (*python)->string());
  }
}

void python_warmup_thread(const stdfs::path& app_dir) { python_warmup(app_dir, {}); }

// --- The fallback environment ---------------------------------------------------------------

std::string requirement_lines(std::string_view list) {
  // Keeps the trimmed lines that are neither blank nor comments, joined without a final newline:
  // "# tools", " a==1 ", "" and "b==2" become "a==1\nb==2". Edits to comments or spacing thus
  // leave the pyenv marker valid.
  std::string out;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view line = text::trim(list.substr(start, end - start));
    if (!line.empty() && line.front() != '#') {
      if (!out.empty()) out += '\n';
      out += line;
    }
    // Steps over the newline; after a last line without one it lands past the end, which also
    // stops the loop.
    start = end + 1;
  }
  return out;
}

// Returns the environment's interpreter, building the environment first when it is absent or was
// made for another list of requirements.
Result<stdfs::path> ensure_pyenv(const stdfs::path& app_dir, const PyenvOptions& options) {
  const Env& env = env_of(options.env);
  const std::string wanted =
      requirement_lines(options.requirements ? std::string_view(*options.requirements)
                                             : embedded_requirements());
  const stdfs::path venv = app_dir / "pyenv";
  const stdfs::path python = venv / "bin" / "python3";
  const stdfs::path marker = venv / ".ready";
  const auto ready = [&] {
    if (!regular_file_at(python)) return false;
    // The marker holds the whole cleaned list, compared exactly, so one changed version is enough
    // to run pip again.
    auto held = fs::read_if_exists(marker, 1 << 20);
    return held && *held && **held == wanted;
  };
  if (ready()) return python;
  // Called before the mutex is taken, so a thread that then merely waits for another's preparation
  // announces one too.
  if (options.on_preparing) options.on_preparing();

  // One preparation at a time in this process, under the lock of the pack installation: the
  // batch-read workers and the indexing job that need it at once wait for the first one, then
  // find the environment ready.
  std::lock_guard guard(install_mutex());
  if (ready()) return python;

  const std::string create_context = "création de l’environnement Python bureautique : ";
  // The marker goes before the environment is touched and comes back only once pip has
  // succeeded: an interrupted preparation never passes for ready.
  std::error_code removed;
  stdfs::remove(marker, removed);
  // A marker that was not there sets no error. One that cannot be removed stops the work, because
  // it would go on vouching for an environment being changed.
  if (removed) return fail(create_context + fs::error_code_text(removed));
  auto system_python = process::find_program("python3", env);
  if (!system_python) {
    return fail(create_context + fs::errno_text(ENOENT) +
                " (Python 3 est-il installé sur ce poste ?)");
  }
  process::SpawnOptions create;
  create.program = *system_python;
  create.arguments = {"-m", "venv", venv.string()};
  create.env = env.for_child();
  auto created = process::run_captured(create);
  if (!created) {
    return fail(create_context + created.error() + " (Python 3 est-il installé sur ce poste ?)");
  }
  if (!created->status.success()) {
    // The child's error output may hold bytes that are not UTF-8, so it is converted before it
    // joins a message.
    const std::string err(text::trim(text::from_utf8_lossy(created->err)));
    const bool ensurepip = err.find("ensurepip") != std::string::npos;
    return fail(create_context + err +
                (ensurepip ? " — sur Debian/Ubuntu, installez le paquet manquant avec : sudo apt "
                             "install python3-venv"
                           : ""));
  }

  process::SpawnOptions pip;
  // The environment's own interpreter, not the system's, so that pip installs into the
  // environment.
  pip.program = python;
  pip.arguments = {"-m", "pip", "install", "--quiet", "--disable-pip-version-check"};
  // Each requirement becomes an argument of its own, with no shell in between, so characters such
  // as "<" or ">" need no quoting. "a==1\nb==2" gives two arguments, starting at offsets 0 and 5.
  for (std::size_t start = 0; start < wanted.size();) {
    std::size_t end = wanted.find('\n', start);
    if (end == std::string::npos) end = wanted.size();
    pip.arguments.push_back(wanted.substr(start, end - start));
    start = end + 1;
  }
  pip.env = env.for_child();
  auto installed = process::run_captured(pip);
  if (!installed) return fail("installation des bibliothèques bureautiques : " + installed.error());
  if (!installed->status.success()) {
    return fail("installation des bibliothèques bureautiques : " +
                std::string(text::trim(text::from_utf8_lossy(installed->err))));
  }
  // Without the marker the call fails even though the libraries are installed, and the next call
  // goes through the preparation again.
  if (auto st = fs::write_atomic(marker, wanted, 0644); !st) {
    return fail("finalisation de l’environnement bureautique : " + st.error());
  }
  return python;
}

}  // namespace telva::files
