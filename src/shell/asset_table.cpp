/*
 * Answers requests for the page's files out of a table of Brotli streams held in memory. The
 * constructor indexes the rows by key; serve() turns a request path into candidate keys, asks
 * find() for each in turn and has lookup() decompress the first that exists. Each request
 * decompresses anew and no result is kept, so the table is only read after construction.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

#include "core/diag.hpp"
#include "core/encoding.hpp"

namespace telva::shell {
namespace {

// Last candidate in serve(), so a path that matches nothing gets the start page.
constexpr std::string_view kStartPage = "/index.html";

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Puts a path into the form of the table's keys, which begin with "/": "a.css" becomes "/a.css",
// while "/a.css" stays as it is.
std::string as_key(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string key = "/";
  key += path;
  return key;
}

}  // namespace

// The outer loop offers slices of input and the inner one drains the output each slice produces.
// An empty stream fails as truncated, because the decoder asks for more input and none is left.
Result<std::string> decompress(const AssetRecord& record) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("décompression impossible (mémoire)");

  constexpr std::size_t kChunk = 4096;
  std::string out;
  out.reserve(record.size);
  std::uint8_t buffer[kChunk];
  const auto* input = reinterpret_cast<const std::uint8_t*>(record.compressed.data());
  std::size_t consumed = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Feed the stream 4 KiB at a time.
    std::size_t available_in = std::min(kChunk, record.compressed.size() - consumed);
    const std::uint8_t* next_in = input + consumed;
    const std::size_t offered = available_in;
    // One slice can expand to far more than the buffer holds, so the decoder is called again with
    // the same next_in and available_in until it stops asking for output room.
    do {
      std::size_t available_out = kChunk;
      std::uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                             &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), kChunk - available_out);
      // Checked after each append, so a stream that expands too far is stopped at most 4096 bytes
      // past the declared size.
      if (out.size() > record.size) return fail("flux compressé plus long que prévu");
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only what the decoder took. A stream of 5000 bytes is offered as 4096 and then 904.
    consumed += offered - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      return fail(std::string("flux compressé invalide : ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
    // Needs more input.
    if (consumed >= record.compressed.size()) return fail("flux compressé tronqué");
  }
  // The decoder can report success with input left over: if the stream ends at byte 4990 of 5000,
  // consumed is 4990 and the entry is refused.
  if (consumed != record.compressed.size()) return fail("octets en trop après le flux compressé");
  if (out.size() != record.size) return fail("taille décompressée inattendue");
  return out;
}

bool is_hash_source(std::string_view text) {
  constexpr std::string_view kPrefix = "'sha256-";
  // The total is 8 + 44 + 1 = 53 characters. The length is tested first, so back() and substr()
  // below work on a text long enough for them.
  if (text.size() != kPrefix.size() + 44 + 1 || !text.starts_with(kPrefix) || text.back() != '\'') {
    return false;
  }
  auto digest = base64::decode(text.substr(kPrefix.size(), 44));
  // 44 Base64 characters can also stand for 31 or 33 bytes, depending on the padding; a SHA-256
  // digest has exactly 32.
  return digest && digest->size() == 32;
}

AssetTable::AssetTable(std::span<const AssetRecord> records,
                       std::span<const std::string_view> script_hashes)
    : records_(records), script_hashes_(script_hashes.begin(), script_hashes.end()) {
  by_key_.reserve(records.size());
  // The map's keys and pointers refer to the caller's rows, so those must neither move nor change.
  // When a key repeats, emplace keeps the first row.
  for (const auto& r : records_) by_key_.emplace(r.key, &r);
}

const AssetTable& AssetTable::embedded() {
  static const AssetTable table(generated::embedded_records(),
                                generated::embedded_script_hashes());
  return table;
}

const AssetRecord* AssetTable::find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record) return std::nullopt;
  auto bytes = decompress(*record);
  if (!bytes) {
    diag::write(diag::kApp, "document intégré " + std::string(key) + " illisible : " + bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::vector<std::string> AssetTable::hashes_for(std::string_view /*document*/) const {
  // No document has hashes of its own.
  return script_hashes_;
}

std::optional<ServedAsset> AssetTable::serve(std::string_view raw_path) const {
  // Removed before decoding, so a trailing "%2F" is not taken for this slash.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = url::percent_decode(raw_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = as_key(path);
  // For "/guide/" the path is "guide" by now, and the keys tried are "/guide", "/guide.html",
  // "/guide/index.html" and "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html",
                                    std::string(kStartPage)};
  for (const auto& candidate : candidates) {
    const AssetRecord* record = find(candidate);
    if (!record) continue;
    auto bytes = lookup(candidate);
    // An entry that exists but cannot be decompressed ends the search; the candidates after it are
    // not tried.
    if (!bytes) return std::nullopt;
    return ServedAsset{candidate, std::string(record->media_type), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string AssetTable::content_security_policy() const {
  std::string scripts = "script-src 'self'";
  // Hashes are appended as they stand, so each must already carry its single quotes.
  for (const auto& h : script_hashes_) {
    scripts += ' ';
    scripts += h;
  }
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; media-src 'self' data:; object-src 'none'; frame-src 'none'; "
         "child-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace telva::shell
