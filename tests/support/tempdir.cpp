/*
 * Creates a uniquely named directory with mkdtemp and removes it with its contents on destruction;
 * a file written through it is closed before its path is returned.
 */
#include "tempdir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(const std::string& stem) {
  // mkdtemp replaces the six X characters in the string's own buffer, so tmpl holds the real name
  // afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing; a failure ends the walk, and
  // remove_all is still tried.
  std::error_code ec;
  // Directories a test made read-only must be writable again to be emptied.
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view contents) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream(file, std::ios::binary).write(contents.data(), std::streamsize(contents.size()));
  return file;
}

std::filesystem::path TempDir::write(const std::string& name,
                                     const std::vector<uint8_t>& bytes) const {
  return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace testsupport
