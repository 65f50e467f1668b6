// Test support: a fixture that runs each test in a fresh scratch directory,
// as the updater runs in its installation directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Moves the process into a new directory before each test and back afterwards, so relative names
// in tests, and in write and read, resolve there. The suite, the test name and the process id form
// the directory name, which keeps test processes running side by side apart.
class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("scratch_") + info->test_suite_name() + "_" + info->name() + "_" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Step out first: deleting the current directory would leave the process without a valid one.
    std::filesystem::current_path(saved_);
    std::filesystem::remove_all(dir_);
  }

  static void write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path saved_, dir_;
};
