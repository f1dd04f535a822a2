// Fuzzing of the text formats read from outside: Base64, hex and URL escapes, sealed values and
// key texts, versions, release signatures, PEM bundles, request lines of the sign-in listener,
// HTML reduced to text and the office worker's replies.
#include <gtest/gtest.h>

#include <array>

#include "agent/html_text.hpp"
#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "files/office.hpp"
#include "fuzz_driver.hpp"
#include "platform/loopback_listener.hpp"
#include "shell/updater_signature.hpp"
#include "shell/updater_version.hpp"
#include "support/release_signing.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"

namespace telva {
namespace {

using fuzz::broken;
using fuzz::holds;
using fuzz::Verdict;

// --- Base64, hex, URL ------------------------------------------------------------------------

Verdict check_encodings(std::string_view input) {
  const auto bytes = as_bytes(input);
  // Decoders are strict: what they accept is the one canonical text of its bytes.
  if (auto d = base64::decode(input); d) {
    if (base64::encode(*d) != input) return broken("base64 accepted a text that is not canonical");
  } else if (auto e = fuzz::check_error_text("base64", d.error())) {
    return e;
  }
  if (auto d = base64::decode_url(input); d) {
    if (base64::encode_url(*d) != input) return broken("base64url accepted a non-canonical text");
  } else if (auto e = fuzz::check_error_text("base64url", d.error())) {
    return e;
  }
  if (auto d = hex::decode(input); d) {
    std::string lower(input);
    for (char& c : lower) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    if (hex::encode(*d) != lower) return broken("hex decoding does not match its encoding");
  } else if (auto e = fuzz::check_error_text("hex", d.error())) {
    return e;
  }
  // Encoders: any bytes come back.
  if (auto d = base64::decode(base64::encode(bytes)); !d || as_chars(*d) != input) {
    return broken("base64 round trip lost bytes");
  }
  if (auto d = base64::decode_url(base64::encode_url(bytes)); !d || as_chars(*d) != input) {
    return broken("base64url round trip lost bytes");
  }
  if (auto d = hex::decode(hex::encode(bytes)); !d || as_chars(*d) != input) {
    return broken("hex round trip lost bytes");
  }
  if (url::form_decode(url::form_value(input)) != input) return broken("form value round trip");
  if (auto seg = url::path_segment(input); seg) {
    for (char c : *seg) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
      if (!plain) return broken("path segment kept a reserved byte");
    }
    if (*seg == "." || *seg == "..") return broken("path segment answered a dot segment");
    if (url::percent_decode(*seg) != input) return broken("path segment round trip");
  } else if (!(input.empty() || input == "." || input == "..")) {
    return broken("path segment refused an ordinary segment");
  }
  // Decoders of escapes never grow the text.
  if (url::percent_decode(input).size() > input.size()) return broken("percent_decode grew");
  if (url::form_decode(input).size() > input.size()) return broken("form_decode grew");
  return holds();
}

TEST(Fuzz, EncodingsAreStrictAndRoundTrip) {
  fuzz::Target target{.name = "encoding",
                      .dictionary = {"=", "==", "===", "+", "/", "-", "_", "%", "%2F", "%2e",
                                     "%%", "%G0", "AAAA", "QQ==", "QUI=", "ff", "FF", "0x"},
                      .max_len = 1024};
  fuzz::run(target, check_encodings);
}

// --- Sealed values and keys --------------------------------------------------------------------

vault::Key32 fixed_key(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return vault::Key32(std::span<const std::uint8_t, 32>(b));
}

Verdict check_sealed(std::string_view input) {
  static const vault::Key32 key = fixed_key(1);
  static const vault::Key32 other = fixed_key(2);
  const std::string_view label = vault::labels::kProjectContent;
  auto opened = vault::open_sealed(key, input, label);
  if (opened) {
    if (!text::is_valid_utf8(*opened)) return broken("an opened value is not UTF-8");
    if (!vault::is_sealed_text(input)) return broken("opened a value of the wrong outer form");
    if (vault::open_sealed(other, input, label)) return broken("opened under another key");
    if (vault::open_sealed(key, input, vault::labels::kAccountKey)) {
      return broken("opened under another label");
    }
  } else if (opened.error() != vault::kUnreadableSealed &&
             opened.error() != vault::kWrongKeyOrContext) {
    return broken("unexpected error for a sealed value: " + opened.error());
  }
  // Any text seals and opens back.
  const std::string plain = text::from_utf8_lossy(input);
  const std::array<std::uint8_t, 12> nonce{};
  const std::string sealed = vault::seal_text(key, plain, label, vault::cipher::Nonce(nonce));
  if (!vault::is_sealed_text(sealed)) return broken("a sealed value is not of the sealed form");
  auto back = vault::open_sealed(key, sealed, label);
  if (!back || *back != plain) return broken("seal/open round trip lost the text");
  // Key texts: what decodes is the canonical text of exactly 32 bytes.
  if (auto k = vault::decode_key32(input); k) {
    if (vault::key_text(*k) != input) return broken("decode_key32 accepted a non-canonical text");
  } else if (k.error() != vault::kUnreadableKey) {
    return broken("unexpected key error: " + k.error());
  }
  return holds();
}

TEST(Fuzz, SealedValuesOpenOnlyWhenGenuine) {
  const vault::Key32 key = fixed_key(1);
  const std::array<std::uint8_t, 12> nonce{7};
  fuzz::Target target{.name = "sealed",
                      .dictionary = {"telv1:", "telv1", "=", "==", "+", "/", "AAAA"},
                      .max_len = 1024};
  for (std::string_view text : {"", "Projet secret", "é«»\xC2\xA0—", "x"}) {
    target.extra_seeds.push_back(vault::seal_text(key, text, vault::labels::kProjectContent,
                                                  vault::cipher::Nonce(nonce)));
  }
  target.extra_seeds.push_back(vault::key_text(key));
  fuzz::run(target, check_sealed);
}

// --- Versions ----------------------------------------------------------------------------------

std::string format_semver(const shell::SemVer& v) {
  std::string out = v.major + "." + v.minor + "." + v.patch;
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

int sign(int x) { return (x > 0) - (x < 0); }

Verdict check_semver(std::string_view input) {
  // The input holds up to three versions separated by spaces, to check the order between them.
  std::vector<shell::SemVer> parsed;
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= input.size(); ++i) {
    std::size_t end = input.find(' ', start);
    if (end == std::string_view::npos || i == 2) end = input.size();
    const auto part = input.substr(start, end - start);
    start = end + 1;
    auto v = shell::parse_semver(part);
    if (!v) {
      if (auto e = fuzz::check_error_text("semver", v.error())) return e;
      continue;
    }
    const std::string text = format_semver(*v);
    auto again = shell::parse_semver(text);
    if (!again) return broken("a version written back does not read: " + text);
    if (format_semver(*again) != text) return broken("version round trip changed it: " + text);
    if (shell::compare_semver(*v, *again) != 0) return broken("a version differs from itself");
    shell::SemVer built = *v;
    built.build = "b.1";
    if (shell::compare_semver(*v, built) != 0) return broken("build metadata changed the order");
    parsed.push_back(std::move(*v));
  }
  for (const auto& a : parsed) {
    for (const auto& b : parsed) {
      if (sign(shell::compare_semver(a, b)) != -sign(shell::compare_semver(b, a))) {
        return broken("order is not antisymmetric: " + format_semver(a) + " / " + format_semver(b));
      }
      for (const auto& c : parsed) {
        if (shell::compare_semver(a, b) <= 0 && shell::compare_semver(b, c) <= 0 &&
            shell::compare_semver(a, c) > 0) {
          return broken("order is not transitive");
        }
      }
    }
  }
  return holds();
}

TEST(Fuzz, VersionsReadBackAndOrderConsistently) {
  fuzz::Target target{.name = "semver",
                      .dictionary = {".", "-", "+", "v", "0", "alpha", "rc.1", "-0", "00", " "},
                      .max_len = 256};
  fuzz::run(target, check_semver);
}

// --- Release signatures ------------------------------------------------------------------------

std::string signature_file(const shell::minisign::Signature& s) {
  std::string first = s.prehashed ? "ED" : "Ed";
  first.append(reinterpret_cast<const char*>(s.key_id.data()), s.key_id.size());
  first.append(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  return "untrusted comment: signature\n" + base64::encode(first) + "\ntrusted comment: " +
         s.trusted_comment + "\n" + base64::encode(as_bytes(as_chars(s.global_signature))) + "\n";
}

struct SigningFixture {
  testing::ReleaseKey key = testing::ReleaseKey::generate();
  std::string data = "release archive bytes";
  std::vector<std::string> genuine;  // raw signature files
  shell::minisign::PublicKey public_key;

  SigningFixture() {
    public_key = *shell::minisign::read_public_key(key.public_key());
    for (bool prehashed : {true, false}) {
      auto raw = base64::decode(key.sign(data, prehashed));
      genuine.emplace_back(as_chars(*raw));
    }
  }
};

const SigningFixture& signing() {
  static const SigningFixture f;
  return f;
}

Verdict check_signature(std::string_view input) {
  namespace ms = shell::minisign;
  const auto& f = signing();
  // The setting and the manifest carry the file as Base64; both the file's own bytes and raw
  // text in place of the Base64 are read.
  if (auto raw = ms::read_signature(input); !raw) {
    if (auto e = fuzz::check_error_text("signature (raw)", raw.error())) return e;
  }
  auto sig = ms::read_signature(base64::encode(input));
  if (!sig) return fuzz::check_error_text("signature", sig.error());
  const std::string rebuilt = signature_file(*sig);
  auto again = ms::read_signature(base64::encode(rebuilt));
  if (!again) return broken("a signature written back does not read: " + again.error());
  if (signature_file(*again) != rebuilt) return broken("signature round trip changed it");
  if (ms::key_id_text(sig->key_id).size() != 16) return broken("key id text is not 16 digits");
  if (ms::verify(f.public_key, *sig, as_bytes(f.data))) {
    // Only the genuine signatures verify: nothing of what the signer wrote may change.
    bool genuine = false;
    for (const auto& g : f.genuine) {
      auto gs = ms::read_signature(base64::encode(g));
      if (gs && signature_file(*gs) == rebuilt) genuine = true;
    }
    if (!genuine) return broken("a changed signature still verifies");
  }
  if (ms::verify(f.public_key, *sig, as_bytes(f.data + "x"))) {
    return broken("a signature verifies over other data");
  }
  if (auto k = ms::read_public_key(base64::encode(input)); !k) {
    if (auto e = fuzz::check_error_text("public key", k.error())) return e;
  }
  return holds();
}

TEST(Fuzz, ReleaseSignaturesReadAndVerifyOnlyWhenGenuine) {
  fuzz::Target target{.name = "signature",
                      .dictionary = {"untrusted comment: ", "trusted comment: ", "\n", "\r\n",
                                     "RWQ", "RUQ", "==", "Ed", "ED"},
                      .max_len = 2048};
  target.extra_seeds = signing().genuine;
  auto key_file = base64::decode(signing().key.public_key());
  target.extra_seeds.emplace_back(as_chars(*key_file));
  fuzz::run(target, check_signature);
}

// --- PEM bundles -------------------------------------------------------------------------------

Verdict check_pem(std::string_view input) {
  if (auto id = http::Identity::from_pem(input); !id) {
    if (auto e = fuzz::check_error_text("identity", id.error())) return e;
  }
  if (auto certs = http::Certificates::from_pem(input); certs) {
    if (certs->size() == 0) return broken("certificates read without a certificate");
  } else if (auto e = fuzz::check_error_text("certificates", certs.error())) {
    return e;
  }
  return holds();
}

TEST(Fuzz, PemBundlesReadOrRefuse) {
  fuzz::Target target{.name = "pem",
                      .dictionary = {"-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n",
                                     "-----BEGIN PRIVATE KEY-----\n", "-----END PRIVATE KEY-----\n",
                                     "-----BEGIN EC PRIVATE KEY-----\n", "-----END EC PRIVATE KEY-----\n",
                                     "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", "\n", "MII", "="},
                      .max_len = 4096,
                      .cost = 2};
  fuzz::run(target, check_pem);
}

// --- Request lines of the sign-in listener -----------------------------------------------------

Verdict check_request_line(std::string_view input) {
  std::string method, target;
  if (!platform::parse_request_line(input, method, target)) return holds();
  if (method.empty() || !http::is_token(method)) return broken("method is not a token");
  if (target.empty()) return broken("empty target accepted");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return broken("target holds a control or a space");
  }
  const std::string_view first_line = input.substr(0, input.find("\r\n"));
  if (first_line.find(method + " " + target + " HTTP/") != 0) {
    return broken("method and target are not those of the first line");
  }
  std::string m2, t2;
  if (!platform::parse_request_line(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", m2, t2) ||
      m2 != method || t2 != target) {
    return broken("request line written back reads differently");
  }
  return holds();
}

TEST(Fuzz, SignInRequestLinesReadOrRefuse) {
  fuzz::Target target{.name = "request_line",
                      .dictionary = {" ", "\r\n", "\r\n\r\n", "HTTP/1.1", "GET", "/callback?",
                                     "state=", "&code=", "%20", "\t", "\x7f", "Host: "},
                      .max_len = 2048};
  fuzz::run(target, check_request_line);
}

// --- HTML reduced to text ----------------------------------------------------------------------

bool has_open_tag_with_close(std::string_view text, std::string_view tag) {
  std::string lower(text);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string open = "<" + std::string(tag);
  for (std::size_t at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
    std::size_t k = at + open.size();
    if (k >= text.size()) continue;
    const char32_t next = text::next_code_point(text, k);
    if ((next == U'/' || next == U'>' || text::is_white_space(next)) &&
        text.find('>', at + open.size()) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

Verdict check_html(std::string_view raw) {
  // Files are read as UTF-8 before they reach the reducer.
  const std::string input = text::from_utf8_lossy(raw);
  const std::string out = agent::html_to_text(input);
  if (!text::is_valid_utf8(out)) return broken("text of valid UTF-8 is not valid UTF-8");
  if (out.size() > input.size()) return broken("the text is longer than the page");
  if (text::trim_end(out).size() != out.size()) return broken("trailing white space kept");
  if (out.find("\n\n\n") != std::string::npos) return broken("a run of blank lines kept");
  std::size_t line_start = 0;
  while (line_start <= out.size()) {
    std::size_t end = out.find('\n', line_start);
    if (end == std::string::npos) end = out.size();
    const auto line = std::string_view(out).substr(line_start, end - line_start);
    if (text::trim(line).size() != line.size()) return broken("a line is not trimmed");
    line_start = end + 1;
  }
  if (out.find('<') == std::string::npos && out.find('&') == std::string::npos &&
      agent::html_to_text(out) != out) {
    return broken("reducing plain text again changed it");
  }
  for (std::string_view tag : {"script", "style"}) {
    const std::string stripped = agent::strip_elements(input, tag);
    if (stripped.size() > input.size()) return broken("strip_elements grew the text");
    // Only elements of the input go; removing one may join what was around it into a new
    // start tag, which the tag remover then drops like any other.
    if (!has_open_tag_with_close(input, tag) && stripped != input) {
      return broken("strip_elements changed a text without a " + std::string(tag) + " element");
    }
  }
  return holds();
}

TEST(Fuzz, HtmlReducesToTidyText) {
  fuzz::Target target{.name = "html",
                      .dictionary = {"<script>", "</script>", "<SCRIPT ", "<style>", "</style>",
                                     "<p>", "</p>", "<br/>", "<div", ">", "<", "&amp;", "&lt;",
                                     "&nbsp;", "&#x", "&#", ";", "&#1114111;", "&#xD800;",
                                     "\n", " ", "\xC2\xA0", "\xE3\x80\x80", "<!--", "-->"}};
  fuzz::run(target, check_html);
}

// --- Office worker replies ---------------------------------------------------------------------

Verdict check_office_reply(std::string_view input) {
  files::StderrTail tail;
  tail.add("Traceback (most recent call last):");
  const process::ExitStatus status{false, 1};
  auto reply = files::interpret_worker_reply(std::string(input), status, tail);
  const auto parsed = json::parse(text::trim(text::from_utf8_lossy(input)), json::Duplicates::keep_last);
  if (reply) {
    if (!parsed || !parsed->is_object() || parsed->value("ok", Json()) != Json(true)) {
      return broken("a reply without ok: true was taken as a success");
    }
    if (!parsed->contains("result") || (*parsed)["result"] != *reply) {
      return broken("the result is not the reply's result");
    }
    return holds();
  }
  return fuzz::check_error_text("office reply", reply.error());
}

TEST(Fuzz, OfficeWorkerRepliesReadOrAnswerAnError) {
  fuzz::Target target{.name = "office_reply",
                      .dictionary = {"\"ok\":", "true", "false", "\"result\":", "\"error\":",
                                     "{", "}", "\"", "\n", "PROGRESS "}};
  fuzz::run(target, check_office_reply);
}

}  // namespace
}  // namespace telva
