// A scratch directory for one benchmark: made fresh under the system's
// temporary directory, made the working directory (the updater works in its
// installation directory), and removed again with everything in it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class BenchScratch {
 public:
  explicit BenchScratch(const std::string& name)
      : saved_(std::filesystem::current_path()),
        dir_(std::filesystem::temp_directory_path() /
             ("bench_" + name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  BenchScratch(const BenchScratch&) = delete;
  BenchScratch& operator=(const BenchScratch&) = delete;
  ~BenchScratch() {
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(dir_);
  }

  static void write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path saved_, dir_;
};
