// Where the shared GIF corpus lives, and small file helpers for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// A folder of the corpus: "real", "damaged" or "bench".
std::filesystem::path corpus_dir(const std::string& folder);

// The .gif files of a corpus folder, sorted by name.
std::vector<std::filesystem::path> corpus_files(const std::string& folder);

std::vector<uint8_t> read_bytes(const std::filesystem::path& path);

// A corpus file's test name: its stem with every character a name cannot hold made '_'.
std::string corpus_test_name(const testing::TestParamInfo<std::filesystem::path>& file);

}  // namespace testsupport
