// Fuzzing of the binary formats: the page's compressed assets and Word documents.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zip.h>

#include "core/text.hpp"
#include "files/fileops.hpp"
#include "fuzz_driver.hpp"
#include "shell/asset_table.hpp"
#include "support/temp_dir.hpp"

namespace telva {
namespace {

using fuzz::broken;
using fuzz::holds;
using fuzz::Verdict;

// --- Compressed assets -------------------------------------------------------------------------

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // size goes in as the capacity of out and comes back as the number of bytes written.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// Decodes the fuzzed bytes as if they were a stored asset, then does a full round trip with the
// same bytes as plain data. A refusal is as good as a success, provided its error text is not
// empty and is valid UTF-8.
Verdict check_asset_stream(std::string_view input) {
  // Whatever the stream, a declared size is honoured exactly: a success gives that many bytes,
  // and the same stream with any other size fails.
  shell::AssetRecord record{"/x.js", "text/javascript", input, 0};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{70000}}) {
    record.size = size;
    auto out = shell::decompress(record);
    if (out) {
      if (out->size() != size) return broken("decompressed size differs from the declared one");
      record.size = size + 1;
      if (shell::decompress(record)) return broken("a stream decoded to two different sizes");
      // A stream that decodes at 100 must fail at 101 and at 99; at 0 there is no smaller size,
      // and subtracting would wrap to the largest one.
      if (size > 0) {
        record.size = size - 1;
        if (shell::decompress(record)) return broken("a stream decoded to two different sizes");
      }
    } else if (auto e = fuzz::check_error_text("decompress", out.error())) {
      return e;
    }
  }
  // Any bytes compressed come back whole.
  const std::string packed = brotli_compress(input);
  auto back = shell::decompress({"/y", "text/plain", packed, input.size()});
  if (!back || *back != input) return broken("compressed bytes did not come back");
  return holds();
}

// Up to six small embedded assets and three freshly compressed texts are the streams to mutate.
// The texts "" and "a" decode to 0 and 1 bytes, sizes that check_asset_stream tries, so its
// success branch is reached.
TEST(Fuzz, AssetStreamsDecompressToTheirDeclaredSize) {
  fuzz::Target target{.name = "asset_stream", .cost = 3};
  for (const auto& r : shell::AssetTable::embedded().entries()) {
    if (r.compressed.size() <= 2048) target.extra_seeds.emplace_back(r.compressed);
    if (target.extra_seeds.size() >= 6) break;
  }
  for (std::string_view text : {"", "a", "<!doctype html><p>Bonjour</p>"}) {
    target.extra_seeds.push_back(brotli_compress(text));
  }
  fuzz::run(target, check_asset_stream);
}

// Whatever the path, serve must return an entry. The key it reports is looked up again, and the
// size and media type must agree with that record, so a mix-up between two entries shows.
Verdict check_asset_paths(std::string_view input) {
  const auto& table = shell::AssetTable::embedded();
  auto served = table.serve(input);
  if (!served) return broken("the start page was not served");
  const auto* record = table.find(served->key);
  if (!record) return broken("served a key that is not in the table: " + served->key);
  if (served->bytes.size() != record->size) return broken("served bytes of the wrong size");
  if (served->media_type != record->media_type) return broken("served the wrong media type");
  return holds();
}

TEST(Fuzz, AssetPathsAlwaysServeAnEntryOfTheTable) {
  fuzz::Target target{.name = "asset_path",
                      .dictionary = {"/", "%2F", "%2e%2e", "..", "index.html", "%00", "%", "?",
                                     "#", "main.js", "vendor/", "%C3%A9"},
                      .max_len = 512,
                      .cost = 2};
  for (const auto& r : shell::AssetTable::embedded().entries()) {
    target.extra_seeds.emplace_back(r.key);
    if (target.extra_seeds.size() >= 8) break;
  }
  fuzz::run(target, check_asset_paths);
}

// --- Word documents ----------------------------------------------------------------------------

constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)";

// A package holding `document` as its main part (stored, so that the part's bytes are the
// input's own).
bool write_package(const std::filesystem::path& path, std::string_view document) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  auto add = [&](const char* name, std::string_view data) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
    // zip_close, so both views must stay valid until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!s) return false;
    const zip_int64_t i = zip_file_add(z, name, s, ZIP_FL_OVERWRITE);
    if (i < 0) {
      // The archive takes over the source only when zip_file_add succeeds, so a failure leaves it
      // to be freed here.
      zip_source_free(s);
      return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    return true;
  };
  const bool ok = add("[Content_Types].xml", kContentTypes) && add("word/document.xml", document);
  // When zip_close fails the handle stays open and must be discarded. The archive is closed even
  // if a part could not be added; ok then still reports the failure.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return false;
  }
  return ok;
}

// Folder and sample documents shared by both Word tests. dir comes first because folder is built
// from its path. The samples cover non-ASCII text, an empty paragraph, outer spaces and characters
// XML must escape; one that cannot be written is skipped.
struct DocxFixture {
  testing::TempDir dir;
  files::ProjectFolder folder = files::pinned_now(std::filesystem::canonical(dir.path()).string());
  std::vector<std::string> seeds;
  DocxFixture() {
    const auto p = std::filesystem::path(folder.path) / "seed.docx";
    for (const auto& paragraphs : std::vector<std::vector<std::string>>{
             {"Bonjour", "Deuxième paragraphe « cité »"}, {""}, {" espace ", "a&b<c>"}}) {
      if (!files::write_docx_file(folder, p.string(), paragraphs)) continue;
      seeds.push_back(testing::read_file(p));
    }
  }
};

DocxFixture& docx() {
  static DocxFixture f;
  return f;
}

// The input is the whole package, zip structures included; a document that reads passes whatever
// its text.
Verdict check_docx_package(std::string_view input) {
  const auto path = std::filesystem::path(docx().folder.path) / "input.docx";
  testing::write_file(path, std::string(input));
  auto text = files::read_docx_text(docx().folder, path.string());
  if (!text) return fuzz::check_error_text("docx", text.error().text);
  return holds();
}

TEST(Fuzz, WordPackagesReadOrRefuse) {
  fuzz::Target target{.name = "docx", .extra_seeds = docx().seeds, .max_len = 16384, .cost = 8};
  fuzz::run(target, check_docx_package);
}

// The input is only the XML part inside a freshly built archive, so a mutation reaches the
// document parser instead of failing on a zip checksum. What was read is written, read again and
// compared.
Verdict check_docx_document(std::string_view input) {
  const auto path = std::filesystem::path(docx().folder.path) / "document.docx";
  if (!write_package(path, input)) return broken("test package could not be written");
  auto text = files::read_docx_text(docx().folder, path.string());
  if (!text) return fuzz::check_error_text("docx document", text.error().text);
  // Paragraphs written from the text read back as they were.
  std::vector<std::string> paragraphs;
  // Running until start equals the size keeps a last empty paragraph: "a\n" gives "a" and "", and
  // an empty text gives one empty paragraph.
  for (std::size_t start = 0; start <= text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    paragraphs.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  const auto again_path = std::filesystem::path(docx().folder.path) / "again.docx";
  if (!files::write_docx_file(docx().folder, again_path.string(), paragraphs)) {
    return broken("the read paragraphs could not be written");
  }
  auto again = files::read_docx_text(docx().folder, again_path.string());
  if (!again) return broken("a written document does not read: " + again.error().text);
  // The writer keeps neither line ends inside a paragraph nor characters XML 1.0 does not allow
  // (a document may hold them as character references), and writes invalid UTF-8 as U+FFFD.
  std::string expected;
  // next_code_point moves i forward, hence no step in the loop. 0xD is left out of the test
  // although XML 1.0 allows it, because the writer drops it: "a\rb" is expected back as "ab".
  // U+FFFD is in range, so the replacement for invalid bytes stays in the expected text.
  for (std::size_t i = 0; i < text->size();) {
    const char32_t cp = text::next_code_point(*text, i);
    const bool xml_char = cp == 0x9 || cp == 0xA || (cp >= 0x20 && cp <= 0xD7FF) ||
                          (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (xml_char) text::append_utf8(expected, cp);
  }
  if (*again != expected) return broken("document round trip changed the text");
  return holds();
}

TEST(Fuzz, WordDocumentPartsReadOrRefuse) {
  // No extra seeds are given, so the starting documents come from the corpus directory named
  // docx_document; with none there, fuzz::run reports a failure.
  fuzz::Target target{
      .name = "docx_document",
      .dictionary = {"<w:p>", "</w:p>", "<w:r>", "</w:r>", "<w:t>", "</w:t>",
                     "<w:t xml:space=\"preserve\">", "&amp;", "&#13;", "&#xD800;", "<![CDATA[",
                     "]]>", "<!--", "-->", "<w:tbl>", "</w:tbl>", "\r", "\r\n", "<?xml ",
                     "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>", "&a;", "xmlns:w=\"x\""},
      .max_len = 8192,
      .cost = 6};
  fuzz::run(target, check_docx_document);
}

}  // namespace
}  // namespace telva
