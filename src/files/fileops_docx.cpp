// Word documents as plain paragraphs: a minimal package written with libzip and pugixml, and
// the paragraph texts of any package read back.
#include <zip.h>

#include <memory>
#include <pugixml.hpp>

#include "core/text.hpp"
#include "files/fileops.hpp"

namespace telva::files {
namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// Accepted only when reading; documents written here use kWordNs.
constexpr std::string_view kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// A part larger than this once inflated is refused: a small package may inflate to gigabytes.
// The package itself is read from the file as the parts are, so its own size does not matter.
constexpr std::uint64_t kMaxPartBytes = kMaxReadBytes;

// Default gives a type by extension, Override by full part name. Part names here begin with "/",
// while the entry names in build_package do not. A part added there needs an Override here if
// plain application/xml is not its type.
constexpr std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(<Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>)"
    R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
    R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
    R"(</Types>)";

// Targets are relative to the package root. main_part_name looks for the type ending in
// "/officeDocument", so a document written here is found again through rId1.
constexpr std::string_view kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
    R"(</Relationships>)";

// Targets are relative to the folder of the document part, so "styles.xml" means word/styles.xml.
constexpr std::string_view kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)"
    R"(</Relationships>)";

// Sizes are in half-points, so 22 is 11 pt. Spacing after a paragraph is in twentieths of a point,
// so 160 is 8 pt; with the "auto" rule a line is counted in 240ths, so 259 is about 1.08 lines.
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="22"/><w:szCs w:val="22"/>)"
    R"(<w:lang w:val="fr-FR"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr>)"
    R"(</w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>)"
    R"(<w:qFormat/></w:style>)"
    R"(</w:styles>)";

constexpr std::string_view kSettings =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:defaultTabStop w:val="708"/><w:characterSpacingControl w:val="doNotCompress"/>)"
    R"(<w:compat><w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/></w:compat>)"
    R"(</w:settings>)";

// A constant with an empty title: no author or time of writing goes into the package.
constexpr std::string_view kCore =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" )"
    R"(xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><dc:title></dc:title></cp:coreProperties>)";

constexpr std::string_view kApp =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties">)"
    R"(<Application>telva-desk</Application></Properties>)";

// Gathers what pugixml saves. The writer may be called several times for one document, so each
// piece is appended.
struct XmlText : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// Whether XML 1.0 allows the character in a document (line ends aside, handled by the caller).
bool xml_allows(char32_t cp) {
  // Line feed (0xA) and carriage return (0xD) give false although XML allows them, and this is how
  // paragraph_text drops them. The gaps between the ranges leave out the surrogates and U+FFFE and
  // U+FFFF.
  return cp == 0x9 || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The text of one paragraph as the part can hold it. Line ends are dropped: a carriage return
// written as it stands would come back as a line feed once the part is read (XML normalises
// line ends). Every other character XML does not allow (NUL, form feed and the other control
// characters, U+FFFE, U+FFFF) is dropped too, or no reader would open the document; invalid
// UTF-8 becomes U+FFFD.
std::string paragraph_text(std::string_view paragraph) {
  std::string out;
  out.reserve(paragraph.size());
  // next_code_point moves `i` forward, so the loop has no step of its own. "a\r\nb" comes out as
  // "ab".
  for (std::size_t i = 0; i < paragraph.size();) {
    const char32_t cp = text::next_code_point(paragraph, i);
    if (xml_allows(cp)) text::append_utf8(out, cp);
  }
  return out;
}

// Builds the tree with one paragraph, one run and one text element for each string, then saves it.
// An empty string still makes a paragraph, so the count is kept when the document is read back.
// pugixml escapes "&" and "<" while saving, so the texts are passed in unescaped.
std::string document_xml(const std::vector<std::string>& paragraphs) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  auto root = doc.append_child("w:document");
  root.append_attribute("xmlns:w") = std::string(kWordNs).c_str();
  root.append_attribute("xmlns:r") = std::string(kRelNs).c_str();
  auto body = root.append_child("w:body");
  for (const auto& paragraph : paragraphs) {
    const std::string line = paragraph_text(paragraph);
    auto t = body.append_child("w:p").append_child("w:r").append_child("w:t");
    // Without this, a word processor may drop spaces at the start and end of the text.
    t.append_attribute("xml:space") = "preserve";
    t.append_child(pugi::node_pcdata).set_value(line.c_str(), line.size());
  }
  // The section properties have to be the last child of the body, so they are added after the
  // paragraphs.
  auto sect = body.append_child("w:sectPr");
  auto size = sect.append_child("w:pgSz");
  // Page measures are in twentieths of a point: 11906 by 16838 is A4, 210 by 297 mm.
  size.append_attribute("w:w") = "11906";
  size.append_attribute("w:h") = "16838";
  auto margins = sect.append_child("w:pgMar");
  for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"}) {
    // 1417 twentieths of a point is about 2.5 cm; the 708 used for header and footer is about 1.25
    // cm.
    margins.append_attribute(side) = "1417";
  }
  for (const char* other : {"w:header", "w:footer"}) margins.append_attribute(other) = "708";
  margins.append_attribute("w:gutter") = "0";
  XmlText writer;
  // Raw format adds no indentation or line breaks between the elements.
  doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
  // A member of a local is not moved on return by itself; without std::move the whole text would
  // be copied.
  return std::move(writer.out);
}

// The message belongs to the error object, so it is copied here, and this must be called before
// zip_error_fini.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
// Drops an archive without writing its changes. It serves the early returns of build_package and
// every end of a read; after a successful zip_close the pointer must be released instead.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceFree>;
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

// The whole package, built in memory.
std::expected<std::string, std::string> build_package(const std::vector<std::string>& paragraphs) {
  // Must outlive the archive: the zip sources point into this string without copying it, and
  // libzip reads them only in zip_close.
  const std::string document = document_xml(paragraphs);
  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/styles.xml", kStyles},
      {"word/settings.xml", kSettings},
      {"docProps/core.xml", kCore},
      {"docProps/app.xml", kApp},
  };

  zip_error_t error;
  zip_error_init(&error);
  // An empty memory buffer that the archive is written into, in place of a file.
  ZipSource buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // ZIP_TRUNCATE starts from an empty archive whatever the source holds. On success the archive
  // takes over a reference to the source; on failure `buffer` alone still owns it.
  zip_t* raw = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (!raw) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  // There are now two references, one for the archive and one for `buffer`. Without the second,
  // closing the archive would free the bytes that are read back below.
  zip_source_keep(buffer.get());  // the archive releases its reference when closed
  Zip archive(raw);
  for (const auto& [name, data] : parts) {
    // The last argument, 0, tells libzip not to free the data, which belongs to the constants and
    // to `document`.
    zip_source_t* part = zip_source_buffer(archive.get(), data.data(), data.size(), 0);
    if (!part) return std::unexpected(std::string(zip_strerror(archive.get())));
    const zip_int64_t index = zip_file_add(archive.get(), name, part, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes over the source only when it succeeds, so a failure has to free it here.
    if (index < 0) {
      zip_source_free(part);
      return std::unexpected(std::string(zip_strerror(archive.get())));
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // The parts are compressed and written here, so their errors show up only now. If closing fails,
  // the archive is still open and `archive` discards it; if it succeeds, the handle is already
  // freed, hence the release that follows.
  if (zip_close(archive.get()) != 0) return std::unexpected(std::string(zip_strerror(archive.get())));
  archive.release();  // closed

  zip_source_t* src = buffer.get();
  // The finished package is now the content of the buffer, which is opened again as a source to be
  // read.
  if (zip_source_open(src) != 0) {
    return std::unexpected(std::string(zip_error_strerror(zip_source_error(src))));
  }
  std::string out;
  // The position at the end gives the size, then one read from the start fetches everything. A
  // failed seek or read leaves `out` empty, which is reported below as an error.
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(src);
    if (size > 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      out.resize(static_cast<std::size_t>(size));
      const zip_int64_t got = zip_source_read(src, out.data(), out.size());
      out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  }
  zip_source_close(src);
  if (out.empty()) return std::unexpected(std::string("archive vide"));
  return out;
}

// --- Reading ----------------------------------------------------------------------------------

std::string docx_unreadable(std::string_view why) { return "docx illisible : " + std::string(why); }

// Inflates one entry in pieces of 64 KiB. The limit is counted on the bytes that really come out,
// not on the size the archive declares, and is tested before each append, so `out` does not grow
// past kMaxPartBytes.
std::expected<std::string, std::string> read_part(zip_t* archive, zip_int64_t index) {
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::unexpected(std::string(zip_strerror(archive)));
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      // Copied before zip_fclose, which frees the error along with the file.
      std::string text = zip_error_strerror(zip_file_get_error(file));
      zip_fclose(file);
      return std::unexpected(text);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > kMaxPartBytes) {
      zip_fclose(file);
      return std::unexpected(std::string("partie trop volumineuse"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(file);
  return out;
}

// "w:p" gives "p", and a name without a prefix is returned whole. The view points into the node's
// name, so it lasts only as long as the document.
std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace of an element, from the declarations in scope.
std::string_view namespace_of(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  std::string attribute = "xmlns";
  if (colon != std::string_view::npos) attribute.append(":").append(name.substr(0, colon));
  // Climbs from the element towards the root, so the nearest declaration wins. "w:p" looks for
  // "xmlns:w", "p" for "xmlns". With none found the result is empty and matches neither Word
  // namespace.
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attribute.c_str())) return a.value();
  }
  return {};
}

// Compares the namespace and not the prefix, so a package that binds another prefix to the Word
// namespace, or none, reads the same.
bool is_word(const pugi::xml_node& node, std::string_view local) {
  if (node.type() != pugi::node_element || local_name(node) != local) return false;
  const std::string_view ns = namespace_of(node);
  return ns == kWordNs || ns == kWordStrictNs;
}

// The main document part named by the package relationships, else the usual name.
std::string main_part_name(zip_t* archive) {
  // Stays the answer when the relationships are absent, unreadable, malformed, or name no main
  // document.
  std::string name = "word/document.xml";
  const zip_int64_t rels = zip_name_locate(archive, "_rels/.rels", 0);
  if (rels < 0) return name;
  auto xml = read_part(archive, rels);
  if (!xml) return name;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size())) return name;
  for (auto rel : doc.document_element().children()) {
    // Only the end of the type is compared, since transitional and strict packages put different
    // addresses before "/officeDocument".
    const std::string_view type = rel.attribute("Type").value();
    if (local_name(rel) == "Relationship" && type.ends_with("/officeDocument")) {
      // A target may be written from the root, as "/word/document.xml", but entry names have no
      // leading slash, so it becomes "word/document.xml". An empty target keeps the usual name.
      std::string target = rel.attribute("Target").value();
      while (target.starts_with('/')) target.erase(0, 1);
      if (!target.empty()) name = std::move(target);
      break;
    }
  }
  return name;
}

}  // namespace

IoResult<void> write_docx_file(const ProjectFolder& folder, std::string_view path,
                               const std::vector<std::string>& paragraphs) {
  auto package = build_package(paragraphs);
  // Returning before the write means that a failed build leaves a file already at `path` as it
  // was.
  if (!package) return std::unexpected(IoError::other("écriture docx : " + package.error()));
  return write_regular_file(folder, path, *package, WriteMode::truncate);
}

// Opens the file inside the folder, hands its descriptor to libzip, finds and inflates the main
// part, then walks the parsed tree from document to body, paragraphs, runs and texts. Failures
// after the opening come back with the "docx illisible" prefix.
IoResult<std::string> read_docx_text(const ProjectFolder& folder, std::string_view path) {
  auto fd = open_regular_file(folder, path);
  if (!fd) return std::unexpected(fd.error());
  auto unreadable = [](std::string_view why) {
    return std::unexpected(IoError::other(docx_unreadable(why)));
  };

  int code = 0;
  zip_t* raw = zip_fdopen(fd->get(), 0, &code);
  if (!raw) {  // the descriptor is still ours
    zip_error_t error;
    // zip_fdopen reports only a number, so an error object is built from it to get a message.
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return unreadable(text);
  }
  fd->release();  // the archive closes it
  Zip archive(raw);

  const std::string part = main_part_name(archive.get());
  const zip_int64_t index = zip_name_locate(archive.get(), part.c_str(), 0);
  // If the relationships name a part that the archive lacks, this is an error; the usual name is
  // not tried instead.
  if (index < 0) return unreadable("partie principale absente (" + part + ")");
  auto xml = read_part(archive.get(), index);
  if (!xml) return unreadable(xml.error());

  pugi::xml_document doc;
  // Whitespace-only text is content here (a run holding one space).
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml->data(), xml->size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    return unreadable(std::string(parsed.description()) + " (octet " +
                      std::to_string(parsed.offset) + " de " + part + ")");
  }
  const pugi::xml_node root = doc.document_element();
  if (!is_word(root, "document")) return unreadable("élément document absent");
  pugi::xml_node body;
  for (auto child : root.children()) {
    if (is_word(child, "body")) {
      body = child;
      break;
    }
  }
  if (!body) return unreadable("élément body absent");

  std::string out;
  // Testing whether `out` is empty would lose the break after an empty first paragraph: the
  // paragraphs "" and "a" must give "\na".
  bool first = true;
  for (auto paragraph : body.children()) {
    if (!is_word(paragraph, "p")) continue;
    if (!first) out.push_back('\n');
    first = false;
    // A run wrapped in another element, such as a hyperlink, is not a direct child, so its text is
    // left out.
    for (auto run : paragraph.children()) {
      if (!is_word(run, "r")) continue;
      for (auto t : run.children()) {
        // Tabs and line breaks are elements of their own in a run, not "t", so they add nothing;
        // an empty text element adds an empty string.
        if (is_word(t, "t")) out.append(t.text().get());
      }
    }
  }
  return out;
}

}  // namespace telva::files
