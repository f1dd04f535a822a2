// The page's documents, scripts, style sheets and fonts, compiled into the program at build
// time (cmake/asset_packer.cpp) as one table of Brotli-compressed files. The window serves
// every document of the page from here; nothing of the page is read from disk.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace telva::shell {

// One file of the page: its key ("/" + path relative to the page's folder, case-sensitive),
// media type, the Brotli stream of its bytes and the size of the bytes themselves.
struct AssetRecord {
  std::string_view key;
  std::string_view media_type;
  std::string_view compressed;
  std::size_t size = 0;
};

// A document as served to the web view.
struct ServedAsset {
  std::string key;         // the entry that answered, after the fallbacks
  std::string media_type;
  std::string bytes;       // decompressed
};

namespace generated {
// Defined by the generated source.
std::span<const AssetRecord> embedded_records();
std::span<const std::string_view> embedded_script_hashes();
}  // namespace generated

class AssetTable {
 public:
  // A table over rows that outlive it (the embedded ones, or a test's).
  AssetTable(std::span<const AssetRecord> records, std::span<const std::string_view> script_hashes);
  AssetTable(const AssetTable&) = delete;
  AssetTable& operator=(const AssetTable&) = delete;

  // The table compiled into the program. Built on first use; safe from any thread.
  static const AssetTable& embedded();

  // The entry with exactly this key, or null. Constant time.
  const AssetRecord* find(std::string_view key) const;
  // The entry's bytes, decompressed in full, or nothing when no entry has exactly that key or
  // its stream is damaged (a line on standard error then).
  std::optional<std::string> lookup(std::string_view key) const;
  // Every entry, in key order.
  std::span<const AssetRecord> entries() const { return records_; }
  // The hash sources ('sha256-…') of the page's scripts; they apply to every document.
  std::vector<std::string> hashes_for(std::string_view document) const;

  // Answers a request of the web view for `path` (the path of the address, still
  // percent-encoded): one trailing "/" removed, percent-decoded, one leading "/" removed, an
  // empty path taken as "index.html"; then the key, the key + ".html", the key +
  // "/index.html" and finally "/index.html" are tried in turn. Nothing only when even the start
  // page is missing or damaged.
  std::optional<ServedAsset> serve(std::string_view path) const;

  // The content-security policy sent with every document: scripts from the page's own origin
  // only, no plug-ins, images from the origin and data: addresses, inline styles allowed (the
  // math typesetter positions glyphs with them), no frames, no form posts, no base changes.
  std::string content_security_policy() const;

 private:
  std::span<const AssetRecord> records_;
  std::vector<std::string> script_hashes_;
  std::unordered_map<std::string_view, const AssetRecord*> by_key_;
};

// Decompresses one entry (streaming, 4 KiB buffers). Fails when the stream is damaged,
// truncated, followed by extra bytes, or does not give exactly `size` bytes.
Result<std::string> decompress(const AssetRecord& record);

// A hash source as the table holds it: "'sha256-" + 44 characters of standard Base64 + "'".
bool is_hash_source(std::string_view text);

}  // namespace telva::shell
