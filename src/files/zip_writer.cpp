#include "files/zip_writer.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

void ZipWriter::Closer::operator()(void* archive) const { zipClose(archive, nullptr); }

ZipWriter::ZipWriter(const std::string& path)
    : archive_(zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {}

bool ZipWriter::add(const std::string& name, const std::string& data, bool deflate) {
  if (!archive_) return false;
  zip_fileinfo info{};
  int method = deflate ? Z_DEFLATED : 0;
  if (zipOpenNewFileInZip(archive_.get(), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          method, Z_DEFAULT_COMPRESSION) != ZIP_OK)
    return false;
  bool written = zipWriteInFileInZip(archive_.get(), data.data(),
                                     static_cast<unsigned>(data.size())) == ZIP_OK;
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
  int result = zipClose(archive_.release(), comment ? comment->c_str() : nullptr);
  return result == ZIP_OK;
}
