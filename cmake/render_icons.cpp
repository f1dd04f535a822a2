// Renders the application's icon at build time: the PNG files of the icon set and the C++
// source that holds the 32 × 32 default window icon as RGBA pixels.
// Usage: render_icons <icon.svg> <output folder> <window_icon.cpp>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

GdkPixbuf* render(const char* svg, int size) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &error);
  if (!pixbuf) {
    std::fprintf(stderr, "render_icons: %s: %s\n", svg, error ? error->message : "unreadable");
    if (error) g_error_free(error);
    return nullptr;
  }
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    std::fprintf(stderr, "render_icons: %s did not render to %dx%d RGBA\n", svg, size, size);
    g_object_unref(pixbuf);
    return nullptr;
  }
  return pixbuf;
}

bool save_png(GdkPixbuf* pixbuf, const std::string& path) {
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
    std::fprintf(stderr, "render_icons: %s: %s\n", path.c_str(), error ? error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

bool write_window_icon(GdkPixbuf* pixbuf, const std::string& path) {
  const int size = gdk_pixbuf_get_width(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
  out << "// Generated from the application's icon; do not edit.\n"
         "#include <cstddef>\n#include <cstdint>\n"
         "namespace telva::embedded {\n"
         "extern const std::uint8_t window_icon_rgba[];\n"
         "extern const std::size_t window_icon_rgba_size;\n"
         "const std::uint8_t window_icon_rgba[] = {\n";
  for (int y = 0; y < size; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    out << " ";
    for (int x = 0; x < size * 4; ++x) out << ' ' << static_cast<unsigned>(row[x]) << ',';
    out << '\n';
  }
  out << "};\nconst std::size_t window_icon_rgba_size = " << size * size * 4 << ";\n}\n";
  out.close();
  if (!out) return false;
  return std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icons <icon.svg> <output folder> <window_icon.cpp>\n");
    return 2;
  }
  const std::string out = argv[2];
  const struct {
    const char* name;
    int size;
  } files[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& f : files) {
    GdkPixbuf* pixbuf = render(argv[1], f.size);
    if (!pixbuf) return 1;
    bool ok = save_png(pixbuf, out + "/" + f.name);
    if (ok && f.size == 32) ok = write_window_icon(pixbuf, argv[3]);
    g_object_unref(pixbuf);
    if (!ok) return 1;
  }
  return 0;
}
