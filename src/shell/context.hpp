// The application context fixed when the program is built: the application's identity, its
// one window and the embedded page. Start-up builds it once and hands it to the window; it
// never changes afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace telva::shell {

class AssetTable;

// The one window of the application.
struct WindowSpec {
  std::string label = "main";
  std::string page = "index.html";  // resolved against the embedded page
  std::string title = "telva-studio";
  int width = 800;                  // logical pixels
  int height = 600;
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string app_id;
  WindowSpec window;
  const AssetTable* assets = nullptr;
  // The default window icon: 32 × 32 pixels of 8-bit RGBA, row by row (4,096 bytes).
  std::span<const std::uint8_t> window_icon;
};

// Builds the context from the build settings and the embedded page. Fails only on a fault of
// the build: a version that is not a semantic version, or a start page that is missing or
// cannot be decompressed.
Result<ShellContext> generate_context();

// "MAJOR.MINOR.PATCH" with an optional "-pre-release" and "+build" (semantic versioning 2.0).
bool is_semantic_version(std::string_view version);

}  // namespace telva::shell
