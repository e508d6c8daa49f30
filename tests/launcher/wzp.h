// Update files for tests: zip archives built in memory.
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace lt {

// Entries: (name, contents); a name ending in '/' is a folder.
inline std::string Wzp(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Builds a zip archive in memory with libarchive from (name, contents) pairs, for use as an
  // update file in tests.
  std::string out(1 << 20, '\0');
  // The buffer is 1 MiB plus, for each entry, its size and 512 more bytes. The memory writer
  // cannot write past that size.
  for (auto& e : entries) out.resize(out.size() + e.second.size() + 512);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    // Folders and empty files get a header only.
    if (!dir && !data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // used is the number of bytes the archive took, so the unused tail of the buffer is dropped.
  out.resize(used);
  return out;
}

}  // namespace lt
