/*
 * Checks how request paths become asset keys, when a compressed record is refused and which
 * strings count as a script hash source, using small tables compressed at run time. A second group
 * of tests takes the table built into the program and compares it with the page's files on disk,
 * then checks its media types and the script hashes given for the start page. The hash tests
 * recompute each digest from the bytes that lookup returns, so they rely on the round trip being
 * right.
 */
#include "shell/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

namespace fs = std::filesystem;

const fs::path kPageDir = fs::path(TELVA_SOURCE_DIR) / "ui";
// The page's scripts are built into the build tree from their modules under ui/src/, which are
// not served.
const fs::path kBuiltPageDir = fs::path(TELVA_PAGE_BUILD_DIR);

// The size variable goes in as the buffer's capacity and comes back as the stream's length, so the
// final resize cuts off the unused tail.
std::string brotli(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table built at test time: the rows keep their strings alive.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> files;  // key, content
  std::vector<std::string> compressed;
  std::vector<AssetRecord> records;

  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit Fixture(Files f) : files(std::move(f)) {
    // The reserve and the separate second loop keep the compressed strings in place while records
    // are made from them; a reallocation could invalidate views into them.
    compressed.reserve(files.size());
    for (const auto& [key, content] : files) compressed.push_back(brotli(content));
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The last field is the length of the plain content, not of the stream, and decompression
      // must give exactly that many bytes.
      records.push_back({files[i].first, "text/x-test", compressed[i], files[i].second.size()});
    }
  }
};

TEST(AssetTable, PathFallbacks) {
  Fixture fx(Fixture::Files{{"/index.html", "start"},
              {"/main.js", "main"},
              {"/sources.js", "sources"},
              {"/docs.html", "docs page"},
              {"/guide/index.html", "guide"},
              {"/a b+c.css", "spaced"},
              {"/vendor/x/font.woff2", std::string("\0\1\2", 3)}});
  AssetTable table(fx.records, {});

  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Each request path is paired with the key that must answer it. For example, 0x6D is "m", so
  // "/%6Dain.js" decodes to "/main.js", while "/sources.js//" loses one slash, becomes
  // "/sources.js/", matches no key and ends at the start page.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/main.js", "/main.js"},
      {"/sources.js/", "/sources.js"},           // one trailing slash removed
      {"/sources.js//", "/index.html"},          // only one
      {"/Main.js", "/index.html"},               // keys are case-sensitive
      {"/%6Dain.js", "/main.js"},                // percent-decoded
      {"/a%20b+c.css", "/a b+c.css"},            // "+" is not a space in a path
      {"/docs", "/docs.html"},                   // ".html" added
      {"/guide", "/guide/index.html"},           // "/index.html" added
      {"/guide/", "/guide/index.html"},
      {"/nothing/here.png", "/index.html"},      // unknown: the start page
      {"/vendor/x/font.woff2", "/vendor/x/font.woff2"},
      {"/%zz", "/index.html"},                   // malformed escape kept, no entry
      {"/main.js%00", "/index.html"},            // a decoded NUL names no entry
  };
  for (const auto& c : cases) {
    auto served = table.serve(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->bytes, table.lookup(c.key).value()) << c.path;
  }
  // The explicit length of 3 matters: built from the bare literal, the expected string would stop
  // at the leading NUL and be empty.
  EXPECT_EQ(table.serve("/vendor/x/font.woff2")->bytes, std::string("\0\1\2", 3));

  // Lookup itself never falls back.
  EXPECT_FALSE(table.lookup("/Main.js"));
  // The leading slash is part of the key, although serve accepts a path without it, as the
  // "index.html" case shows.
  EXPECT_FALSE(table.lookup("main.js"));
  EXPECT_FALSE(table.lookup("/guide"));
  EXPECT_EQ(table.lookup("/main.js").value(), "main");
}

// The start page is the last fallback, so a table without "/index.html" answers nothing for
// unknown paths, "/" included.
TEST(AssetTable, WithoutAStartPageUnknownPathsAreNotServed) {
  Fixture fx(Fixture::Files{{"/main.js", "main"}});
  AssetTable table(fx.records, {});
  EXPECT_EQ(table.serve("/main.js")->bytes, "main");
  EXPECT_FALSE(table.serve("/"));
  EXPECT_FALSE(table.serve("/other"));
}

TEST(AssetTable, DamagedStreamsAreRefused) {
  const std::string content(20000, 'x');
  const std::string good = brotli(content + "tail");
  AssetRecord ok{"/f", "t", good, content.size() + 4};
  // The intact record has to decompress first; otherwise the refusals below would prove nothing
  // about the damage.
  ASSERT_TRUE(decompress(ok));

  struct Case {
    const char* what;
    std::string stream;
    std::size_t size;
  };
  // The plain content is 20004 bytes long. The intact stream is refused with a declared size of
  // 20005 and also with 20000, so the size must match exactly. An empty stream is refused even for
  // size 0, because brotli encodes empty content in at least one byte.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() - 3), content.size() + 4},
      {"trailing bytes", good + "zz", content.size() + 4},
      {"size larger than the stream gives", good, content.size() + 5},
      {"size smaller than the stream gives", good, content.size()},
      {"not brotli", std::string("\xff\xff\xff\xff garbage", 12), 10},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    AssetRecord r{"/f", "t", c.stream, c.size};
    EXPECT_FALSE(decompress(r)) << c.what;
  }
  // A damaged entry is not served, and lookup answers nothing for it.
  std::string cut = good.substr(0, good.size() / 2);
  // The damaged record is the start page itself, so serve has no other entry to fall back to.
  AssetRecord rows[] = {{"/index.html", "text/html", cut, content.size() + 4}};
  AssetTable table(rows, {});
  EXPECT_FALSE(table.lookup("/index.html"));
  EXPECT_FALSE(table.serve("/"));
}

// The embedded table holds every file of the page byte for byte, and nothing else.
TEST(EmbeddedAssets, EveryFileOfThePageRoundTrips) {
  const AssetTable& table = AssetTable::embedded();
  std::set<std::string> on_disk;
  // Both directories feed one key space: each key is relative to its own root, so a built script
  // and a source page sit side by side under "/".
  for (const fs::path& dir : {kPageDir, kBuiltPageDir})
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const bool modules = dir == kPageDir && it->path() == kPageDir / "src";
    if (it->path().filename().string().starts_with('.') || modules) {
      // Skipping the entry is not enough: the iterator would still descend into the directory at
      // the next increment unless recursion is turned off here.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // generic_string gives forward slashes on every platform, which the keys require.
    const std::string key = "/" + fs::relative(it->path(), dir).generic_string();
    on_disk.insert(key);
    const AssetRecord* record = table.find(key);
    ASSERT_NE(record, nullptr) << key;
    const std::string expected = testing::read_file(it->path());
    auto bytes = table.lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(record->size, expected.size()) << key;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(*bytes == expected) << key << " differs from the file";
  }
  std::set<std::string> in_table;
  for (const auto& r : table.entries()) {
    EXPECT_TRUE(r.key.starts_with('/')) << r.key;
    in_table.insert(std::string(r.key));
  }
  // The loop above proves that each file has an entry; equality of the sets also catches entries
  // with no file behind them.
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(in_table.contains("/index.html"));
}

TEST(EmbeddedAssets, MediaTypes) {
  const AssetTable& table = AssetTable::embedded();
  for (const auto& r : table.entries()) {
    // extension keeps only the last suffix, so "katex.min.js" is checked as ".js". Other
    // extensions are skipped, not failed.
    const std::string ext = fs::path(std::string(r.key)).extension().string();
    std::string_view want;
    if (ext == ".html") want = "text/html; charset=utf-8";
    else if (ext == ".js") want = "text/javascript; charset=utf-8";
    else if (ext == ".css") want = "text/css; charset=utf-8";
    else if (ext == ".woff2") want = "font/woff2";
    else if (ext == ".png") want = "image/png";
    else continue;
    EXPECT_EQ(r.media_type, want) << r.key;
  }
  EXPECT_EQ(table.serve("/")->media_type, "text/html; charset=utf-8");
}

// Every script the page loads has its hash source, computed over the exact bytes, and every
// hash is in the 53-character form.
TEST(EmbeddedAssets, ScriptHashesCoverThePageScripts) {
  const AssetTable& table = AssetTable::embedded();
  const auto hashes = table.hashes_for("/index.html");
  for (const auto& h : hashes) {
    // The length is 8 for the opening quote and "sha256-", 44 for 32 bytes in padded base64, and 1
    // for the closing quote.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(is_hash_source(h)) << h;
  }

  const std::string page = table.lookup("/index.html").value();
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote. The \s before src keeps attributes such as data-src from matching.
  const std::regex script_src(R"re(<script[^>]*\ssrc="([^"]+)")re");
  int scripts = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), script_src), end; it != end; ++it) {
    ++scripts;
    // The page must name its scripts relative to the root, without a leading slash: "main.js"
    // gives "/main.js", whereas "/main.js" would give "//main.js" and fail.
    const std::string key = "/" + (*it)[1].str();
    auto bytes = table.lookup(key);
    ASSERT_TRUE(bytes) << "the page loads " << key << ", which is not embedded";
    const auto digest = crypto::sha256(*bytes);
    const std::string source = "'sha256-" + base64::encode(digest) + "'";
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), source), hashes.end())
        << "no hash for " << key;
  }
  EXPECT_GT(scripts, 0);
  // Equal counts rule out a leftover hash for a script the page no longer loads.
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(scripts));
}

// The hashes come in a fixed order: the main script, the « Mes données » page, the source list,
// then the math typesetter.
TEST(EmbeddedAssets, ScriptHashesInOrder) {
  const AssetTable& table = AssetTable::embedded();
  const auto hashes = table.hashes_for("/index.html");
  const std::string_view scripts[] = {"/main.js", "/transparency.js", "/sources.js",
                                      "/vendor/katex/katex.min.js"};
  // A wrong count must stop the test here, since the loop indexes hashes by position.
  ASSERT_EQ(hashes.size(), std::size(scripts));
  for (std::size_t i = 0; i < std::size(scripts); ++i) {
    auto bytes = table.lookup(scripts[i]);
    ASSERT_TRUE(bytes) << scripts[i];
    EXPECT_EQ(hashes[i], "'sha256-" + base64::encode(crypto::sha256(*bytes)) + "'") << scripts[i];
  }
}

TEST(AssetTable, HashSourceForm) {
  const std::string good = "'sha256-" + base64::encode(crypto::sha256(std::string("x"))) + "'";
  ASSERT_EQ(good.size(), 53u);
  EXPECT_TRUE(is_hash_source(good));
  // Several of these have the right length of 53 and fail on content alone: the sha384 prefix, the
  // "!" characters outside the base64 alphabet, and the last one, where "A" replaces the "="
  // padding, so that 44 characters would decode to 33 bytes instead of 32.
  const std::string bad[] = {
      "", "'sha256-'", good.substr(1), good.substr(0, 52), "'sha384-" + good.substr(8),
      "'sha256-" + std::string(44, '!') + "'",
      "'sha256-" + base64::encode(crypto::sha256(std::string("x"))).substr(0, 43) + "A'",
  };
  for (const auto& b : bad) EXPECT_FALSE(is_hash_source(b)) << b;
}

}  // namespace
}  // namespace telva::shell
