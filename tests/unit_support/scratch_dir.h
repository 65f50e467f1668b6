// Test support: scratch directories for unit tests, created empty under
// /tmp and removed with everything in them afterwards, and a fixture that
// runs each test inside one, as the updater runs in its installation
// directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/scanner-update-test.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (!previous_.empty()) std::filesystem::current_path(previous_);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Makes the scratch directory the working directory until destruction.
  void enter() {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }

 private:
  std::string path_;
  std::filesystem::path previous_;
};

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

inline struct stat file_status(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

// Every path below `top`, relative to it, in name order.
inline std::vector<std::string> listing(const std::string& top) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
    found.push_back(std::filesystem::relative(entry.path(), top).string());
  std::sort(found.begin(), found.end());
  return found;
}

inline mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    scratch_.enter();
  }

  static void write(const std::string& name, const std::string& content) {
    write_text(name, content);
  }
  static std::string read(const std::string& name) { return read_text(name); }

  ScratchDir scratch_;
  std::filesystem::path dir_;
};
