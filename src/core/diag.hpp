// Diagnostics: single lines on standard error, each written with one call, tagged with the
// part of the application that speaks ("[telva-desk]", "[login]", "[gateway_client]",
// "[vault]", "[organisation]"). Never a password, token, key, recovery code or passphrase.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace telva::diag {

inline constexpr std::string_view kApp = "telva-desk";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kGateway = "gateway_client";
inline constexpr std::string_view kVault = "vault";
inline constexpr std::string_view kOrganisation = "organisation";

// Writes "[{tag}] {message}" as one line.
void write(std::string_view tag, std::string_view message);
// Writes a line exactly as given (a line feed is added).
void write_line(std::string_view line);

// Where lines go instead of standard error (tests). An empty function restores stderr.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// Collects the lines written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace telva::diag
