/*
 * Builds zip and tar archives and gzip data for tests using libzip, libarchive and zlib. Entries
 * are written in the order given. writeZip throws std::runtime_error on any libzip failure it
 * checks, while writeTar throws only when the file cannot be opened.
 */
#include "archives.hpp"

#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <stdexcept>

namespace vx {

namespace testing_support {

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE discards any archive already at path, so the result holds only these entries.
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // With freep 0 libzip does not take ownership of the bytes; they are read when
            // zip_close writes the archive, which happens while entries is still in scope.
            zip_source_t* source =
                zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            // ZIP_FL_ENC_RAW stores the name bytes as given, and ZIP_FL_OVERWRITE lets a repeated
            // name replace the earlier entry.
            index =
                zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        if (index < 0)
            throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(zip));
        // Host and attributes go in as given, e.g. host 3 with unixAttributes(0100755) = 0100755
        // << 16 marks an executable regular file.
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, entry.host,
                                         entry.attributes);
        // A negative compression leaves libzip's default method.
        if (entry.compression >= 0 &&
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), entry.compression, 0) !=
                0) {
            throw std::runtime_error(std::string("zip compression: ") + zip_strerror(zip));
        }
    }
    // Nothing reaches the disk until zip_close, so a failure while writing shows up here.
    if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

void writeTar(const std::string& path, const std::vector<TarEntry>& entries, bool gzip) {
    archive* writer = archive_write_new();
    // Pax restricted format, with a gzip filter on top only when gzip is set.
    archive_write_set_format_pax_restricted(writer);
    if (gzip) archive_write_add_filter_gzip(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error("archive open failed");
    }
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.type) {
            case TarType::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarType::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarType::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.linkTarget.c_str());
                break;
            // A hard link is a regular-file entry naming its target; no size or data is written
            // for it.
            case TarType::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.linkTarget.c_str());
                break;
        }
        archive_write_header(writer, entry);
        // Only files carry data, and an empty file needs no data call.
        if (item.type == TarType::File && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

std::string gzipCompress(const std::string& content) {
    z_stream stream{};
    // Window bits 16 + MAX_WBITS make zlib write a gzip header and trailer instead of a zlib
    // wrapper.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound plus 32 bytes of slack so one Z_FINISH call can finish the stream,
    // then trimmed to total_out.
    std::string out(deflateBound(&stream, content.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace testing_support

}  // namespace vx
