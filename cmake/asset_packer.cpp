// Build tool: packs the page's files into a C++ source holding the asset table. The files come
// from one or more folders (the page's own folder, and the folder where its scripts were built
// from their modules); a key found in two folders is an error, so a stale copy never wins.
// Each file is compressed on its own as a Brotli stream (quality 11, window 2^22) and becomes
// one row: its key ("/" + path relative to its folder, "/" separators), its media type, the
// compressed bytes and the original size. The source also holds the content-security hash
// sources ('sha256-<base64>') of the page's scripts, in the order given, computed over the
// bytes that are packed.
//
// Usage: asset_packer <output.cpp> [--skip <path>]... <folder>... -- [script-path...]
//   --skip leaves out a sub-folder (relative to any folder; the modules the scripts are built
//   from). Each script path is a key without its leading "/"; one that is missing is skipped, so
//   that the page may gain its scripts one at a time (a test checks that every script the page
//   loads has its hash).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string key;
  std::string media_type;
  std::string compressed;
  std::size_t size = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Media types by extension. JavaScript is served as text/javascript (module scripts refuse
// anything that is not a JavaScript type).
std::string media_type_of(const std::string& key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".icns", "image/icns"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  const std::string ext = lower(fs::path(key).extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string hash_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

// A C++ string literal of arbitrary bytes (octal escapes where needed), split in lines.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      // Always three octal digits, so a digit that follows cannot extend the escape.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: asset_packer <output.cpp> [--skip <path>]... <folder>... -- [script...]\n";
    return 2;
  }
  try {
    const fs::path output = argv[1];
    std::vector<fs::path> roots;
    std::vector<std::string> skipped;
    std::vector<std::string> scripts;
    bool in_scripts = false;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (in_scripts) {
        scripts.push_back(arg);
      } else if (arg == "--") {
        in_scripts = true;
      } else if (arg == "--skip" && i + 1 < argc) {
        skipped.push_back(argv[++i]);
      } else {
        roots.push_back(fs::canonical(arg));
      }
    }

    std::vector<Row> rows;
    std::map<std::string, std::string> packed;  // key -> bytes, for the hashes
    for (const fs::path& root : roots) {
      for (auto it = fs::recursive_directory_iterator(root);
           it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        const std::string relative = fs::relative(it->path(), root).generic_string();
        const bool skip = std::find(skipped.begin(), skipped.end(), relative) != skipped.end();
        if ((!name.empty() && name[0] == '.') || skip) {  // editor and VCS leftovers, sources
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        if (!it->is_regular_file()) continue;
        Row row;
        row.key = "/" + relative;
        if (packed.count(row.key)) throw std::runtime_error("two files for " + row.key);
        const std::string data = read_file(it->path());
        row.media_type = media_type_of(row.key);
        row.compressed = compress(data);
        row.size = data.size();
        packed[row.key] = data;
        rows.push_back(std::move(row));
      }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });

    std::vector<std::string> hashes;
    for (const std::string& script : scripts) {
      const auto found = packed.find("/" + script);
      if (found == packed.end()) continue;
      hashes.push_back(hash_source(found->second));
    }

    std::ostringstream out;
    out << "// Generated by asset_packer from the page's folder; do not edit.\n"
           "#include \"shell/asset_table.hpp\"\n\n"
           "namespace telva::shell::generated {\n"
           "namespace {\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out << "// " << rows[i].key << "\n";
      out << "constexpr char kData" << i << "[] =\n    ";
      write_literal(out, rows[i].compressed);
      out << ";\n";
    }
    out << "constexpr AssetRecord kRecords[] = {\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out << "    {" << std::quoted(rows[i].key) << ", " << std::quoted(rows[i].media_type)
          << ", {kData" << i << ", " << rows[i].compressed.size() << "}, " << rows[i].size
          << "},\n";
    }
    if (rows.empty()) out << "    {},\n";
    out << "};\n"
           "constexpr std::string_view kHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << std::quoted(h) << ",\n";
    if (hashes.empty()) out << "    {},\n";
    out << "};\n"
           "}  // namespace\n\n"
           "std::span<const AssetRecord> embedded_records() {\n"
           "  return std::span<const AssetRecord>(kRecords, "
        << rows.size()
        << ");\n"
           "}\n"
           "std::span<const std::string_view> embedded_script_hashes() {\n"
           "  return std::span<const std::string_view>(kHashes, "
        << hashes.size()
        << ");\n"
           "}\n"
           "}  // namespace telva::shell::generated\n";

    const std::string text = out.str();
    // Rewrite only on change, so that an unchanged page does not rebuild the library.
    if (fs::exists(output) && read_file(output) == text) return 0;
    const fs::path tmp = output.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    std::cerr << "asset_packer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
