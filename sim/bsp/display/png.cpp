// Panel pictures as 8-bit RGB PNG files (libpng).
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include "bsp/display.h"

namespace hostk::bsp::display {
namespace {

// Runs on each early return once a file is open and drops the result of fclose, which is why
// write_png closes by hand on its success path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Failures come back as results; libpng's own messages stay off the console.
[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

}  // namespace

int write_png(const Image& image, const std::string& host_path) {
  // The exact size keeps every row pointer below inside the buffer: 320 x 480 needs 460800 bytes.
  // Widening to size_t comes first, so the product isn't cut to 32 bits where size_t is wider.
  if (image.width == 0 || image.height == 0 || image.rgb.size() != size_t{image.width} * image.height * 3)
    return -EINVAL;
  File f(std::fopen(host_path.c_str(), "wb"));
  if (!f) return -errno;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A null info stands for either creation failing; destroying a null png does nothing.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return -ENOMEM;
  }
  // Returns 0 at first; a libpng error in any later call lands here again with 1 through on_error.
  // It must therefore precede those calls. The file closes through f, but what was written so far
  // stays on disk.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return -EIO;
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < image.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&image.rgb[size_t{y} * image.width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may fail to reach the disk only now, so both results count. release() gives up
  // ownership first, or the deleter would close the file a second time.
  if (std::fflush(f.get()) != 0) return -errno;
  if (std::fclose(f.release()) != 0) return -errno;
  return 0;
}

namespace {

// Reads the file into *image as 8-bit RGB, whatever the file holds. Only
// *image changes after setjmp, so libpng's error jump leaves nothing
// indeterminate here.
bool read_into(std::FILE* f, Image* image) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  // Palette and low-bit gray become 8-bit samples, and transparency becomes an alpha channel that
  // the strip below removes. All four requests must come before png_read_update_info, so that rows
  // arrive as the 3 bytes per pixel the buffer is sized for.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  image->width = png_get_image_width(png, info);
  image->height = png_get_image_height(png, info);
  image->rgb.resize(size_t{image->width} * image->height * 3);
  for (unsigned y = 0; y < image->height; ++y) png_read_row(png, &image->rgb[size_t{y} * image->width * 3], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::optional<Image> read_png(const std::string& host_path) {
  File f(std::fopen(host_path.c_str(), "rb"));
  if (!f) return std::nullopt;
  Image image;
  // A failed read may leave a sized, partly filled picture, which is dropped here.
  if (!read_into(f.get(), &image)) return std::nullopt;
  return image;
}

}  // namespace hostk::bsp::display
