/*
 * Finds corpus files under the directory compiled in as TESSARK_CORPUS_DIR and turns them into
 * sorted lists, byte vectors and test names.
 */
#include "corpus.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace testsupport {

std::filesystem::path corpus_dir(const std::string& folder) {
  return std::filesystem::path(TESSARK_CORPUS_DIR) / folder;
}

std::vector<std::filesystem::path> corpus_files(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(folder)))
    if (entry.is_regular_file() && entry.path().extension() == ".gif")
      files.push_back(entry.path());
  // Directory iteration has no fixed order; sorting keeps the test order the same everywhere.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string corpus_test_name(const testing::TestParamInfo<std::filesystem::path>& file) {
  std::string name = file.param.stem().string();
  // For example, "a-b.1" becomes "a_b_1". The cast is needed because isalnum is undefined for
  // negative values.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace testsupport
