/*
 * Builds a zip archive entry by entry on a minizip handle that a unique_ptr owns. The constructor
 * opens it, add opens, fills and closes one entry at a time, add_file reads a whole file into
 * memory and passes it to add, and close ends the archive. When the open failed, or once close has
 * run, the handle is null and add and close return false.
 */
#include "files/zip_writer.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// Entries carry the time the archive was written.
void stamp_now(zip_fileinfo& info) {
  time_t now = std::time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return;
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  // struct tm counts years from 1900: 126 becomes 2026.
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
}

}  // namespace

void ZipWriter::Closer::operator()(void* archive) const { zipClose(archive, nullptr); }

ZipWriter::ZipWriter(const std::string& path)
    : archive_(zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {}

bool ZipWriter::add(const std::string& name, const std::string& data, bool deflate) {
  if (!archive_) return false;
  zip_fileinfo info{};
  stamp_now(info);
  int method = deflate ? Z_DEFLATED : 0;
  if (zipOpenNewFileInZip(archive_.get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          method, Z_DEFAULT_COMPRESSION) != ZIP_OK)
    return false;
  bool written = zipWriteInFileInZip(archive_.get(), data.data(),
                                     static_cast<unsigned>(data.size())) == ZIP_OK;
  // The close stands first, so the entry is ended even when the write failed.
  return zipCloseFileInZip(archive_.get()) == ZIP_OK && written;
}

bool ZipWriter::add_file(const std::string& name, const std::string& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) return false;
  return add(name, contents.str());
}

bool ZipWriter::close(const std::optional<std::string>& comment) {
  if (!archive_) return false;
  // release() comes before the call so that Closer does not close the same handle again.
  int result = zipClose(archive_.release(), comment ? comment->c_str() : nullptr);
  return result == ZIP_OK;
}
