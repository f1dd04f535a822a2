#include "core/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/fs.hpp"

namespace telva::tar {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kReadBlock = 65536;

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadFree>;

std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  if (s && *s) return s;
  const int err = archive_errno(a);
  return err ? fs::errno_text(err) : std::string("erreur inconnue");
}

std::string in_quotes(std::string_view name) { return "« " + std::string(name) + " »"; }

// An entry's name as a relative path under the folder, "." parts dropped; the error when it
// is absolute or climbs with "..". An empty result names the folder itself.
Result<std::string> inside_name(std::string_view name) {
  if (name.starts_with('/')) return fail("chemin absolu refusé : " + in_quotes(name));
  std::string rel;
  for (const auto part : fs::path_names(name)) {
    if (part == "..") return fail("chemin sortant du dossier refusé : " + in_quotes(name));
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

// Whether a symbolic link at `rel` (a non-empty path inside the folder) with this target
// stays inside the folder. A relative target may climb with leading ".." only, never above
// the folder; a ".." after a name is refused, since that name may itself be a link.
bool link_stays_inside(std::string_view rel, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  const std::size_t depth = fs::path_names(rel).size() - 1;  // folders above the link
  std::size_t climbs = 0;
  bool named = false;
  for (const auto part : fs::path_names(target)) {
    if (part == "..") {
      if (named) return false;
      ++climbs;
    } else {
      named = true;
    }
  }
  return climbs <= depth;
}

// What to do with one entry.
struct Verdict {
  enum class Kind { write, pass, unsafe } kind = Kind::write;
  std::string text;  // write: the name under the folder; unsafe: why
};

Verdict unsafe(std::string why) { return {Verdict::Kind::unsafe, std::move(why)}; }

// Checks the entry and, when it is to be written, points its name (and a hard link's target)
// under `dest`.
Verdict place(struct archive_entry* entry, const stdfs::path& dest, const ExtractOptions& options) {
  const char* raw_name = archive_entry_pathname(entry);
  if (!raw_name) return unsafe("élément sans nom");
  const std::string_view name = raw_name;
  auto rel = inside_name(name);
  if (!rel) return unsafe(rel.error());
  const char* hardlink = archive_entry_hardlink(entry);
  const auto type = archive_entry_filetype(entry);
  if (rel->empty()) {
    if (!hardlink && type == AE_IFDIR) return {Verdict::Kind::pass, {}};  // the folder itself
    return unsafe("élément sans nom");
  }

  if (hardlink) {
    auto target = inside_name(hardlink);
    if (!target) return unsafe(target.error());
    if (target->empty()) return unsafe("lien vers le dossier lui-même : " + in_quotes(name));
    archive_entry_set_hardlink(entry, (dest / *target).c_str());
    // A hard link only links: a body it may carry never rewrites the file it names.
    archive_entry_set_size(entry, 0);
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !*target) return unsafe("lien symbolique sans cible : " + in_quotes(name));
    if (options.confine_symlinks && !link_stays_inside(*rel, target)) {
      return unsafe("lien symbolique sortant du dossier refusé : " + in_quotes(name));
    }
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return unsafe(in_quotes(name) + " n'est ni un fichier, ni un dossier, ni un lien");
  }
  archive_entry_set_pathname(entry, (dest / *rel).c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return {Verdict::Kind::write, std::move(*rel)};
}

Status unpack(struct archive* in, const stdfs::path& dest_dir, const ExtractOptions& options) {
  std::error_code ec;
  // Every name is made absolute under the folder, and the library refuses to go through a
  // link anywhere on that path: the folder's own path is given without links.
  const stdfs::path dest = stdfs::canonical(dest_dir, ec);
  if (ec) return fail("dossier " + dest_dir.string() + " : " + fs::errno_text(ec.value()));
  std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
  if (!out) return fail("mémoire insuffisante");
  int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
              ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  if (options.exact_permissions) flags |= ARCHIVE_EXTRACT_PERM;
  archive_write_disk_set_options(out.get(), flags);

  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("archive illisible : " + archive_text(in));
    if (++entries > options.limits.max_entries) {
      return fail("archive refusée : plus de " + std::to_string(options.limits.max_entries) +
                  " éléments");
    }
    const bool hardlink = archive_entry_hardlink(entry) != nullptr;
    const Verdict verdict = place(entry, dest, options);
    if (verdict.kind == Verdict::Kind::pass) continue;
    if (verdict.kind == Verdict::Kind::unsafe) {
      if (options.on_unsafe == OnUnsafe::skip) continue;
      return fail("archive refusée : " + verdict.text);
    }
    const std::string& name = verdict.text;

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return fail("écriture de " + in_quotes(name) + " impossible : " + archive_text(out.get()));
    }
    while (!hardlink) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int rd = archive_read_data_block(in, &block, &size, &offset);
      if (rd == ARCHIVE_EOF) break;
      if (rd < ARCHIVE_WARN) return fail("archive illisible : " + archive_text(in));
      bytes += size;
      if (bytes > options.limits.max_bytes) {
        return fail("archive refusée : plus de " + std::to_string(options.limits.max_bytes) +
                    " octets");
      }
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
        return fail("écriture de " + in_quotes(name) + " impossible : " + archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail("écriture de " + in_quotes(name) + " impossible : " + archive_text(out.get()));
    }
  }
  // Folder permissions and times are applied at the close.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return fail("écriture des dossiers impossible : " + archive_text(out.get()));
  }
  return {};
}

Reader tar_gz_reader() {
  Reader in(archive_read_new());
  if (in) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  return in;
}

}  // namespace

Status extract_tar_gz(std::string_view bytes, const stdfs::path& dest,
                      const ExtractOptions& options) {
  Reader in = tar_gz_reader();
  if (!in) return fail("mémoire insuffisante");
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail("archive illisible : " + archive_text(in.get()));
  }
  return unpack(in.get(), dest, options);
}

Status extract_tar_gz_file(const stdfs::path& archive, const stdfs::path& dest,
                           const ExtractOptions& options) {
  // Opening the file is the system's business; recognising its content is the unpacking's.
  fs::Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(archive.string() + " : " + fs::errno_text(errno));
  Reader in = tar_gz_reader();
  if (!in) return fail("mémoire insuffisante");
  if (archive_read_open_fd(in.get(), file.get(), kReadBlock) != ARCHIVE_OK) {
    return fail("archive illisible : " + archive_text(in.get()));
  }
  return unpack(in.get(), dest, options);
}

}  // namespace telva::tar
