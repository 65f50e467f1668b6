// Archives with one deflated entry whose record says what the test wants
// (its size and CRC-32) rather than what its data are: the damage a reader
// must notice. For the unit tests of extraction.
#pragma once

#include <minizip/zip.h>
#include <zlib.h>

#include <string>

// Writes `path` holding the entry `name` with `data` deflated, recorded with
// `recorded_size` and `recorded_crc`; gives `path`.
inline std::string deflated_archive_recorded_as(const std::string& path, const std::string& name,
                                                const std::string& data, uLong recorded_size,
                                                uLong recorded_crc) {
  zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  zip_fileinfo info{};
  zipOpenNewFileInZip2(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 1);
  std::string deflated(compressBound(data.size()) + 64, '\0');
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  deflate(&stream, Z_FINISH);
  zipWriteInFileInZip(zip, deflated.data(), static_cast<unsigned>(stream.total_out));
  zipCloseFileInZipRaw(zip, recorded_size, recorded_crc);
  deflateEnd(&stream);
  zipClose(zip, nullptr);
  return path;
}

// The CRC-32 of `data`.
inline uLong crc_of(const std::string& data) {
  return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}
