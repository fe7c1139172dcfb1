// A fixture for tests of the built WistmoorAuth against the dev stack, in
// the private session of scripts/session.sh: a folder of the test's own
// with an owner-only runtime folder for the program, and the program
// stopped (and its exit status checked) before the dev stack goes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/devstack.h"

namespace wistmoor::test {

class ProgramWithDevStack : public ::testing::Test {
 protected:
  // `name` names the test's folder.
  explicit ProgramWithDevStack(std::string name) : name_(std::move(name)) {}

  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
  }

  void SetUp() override {
    if (env("DBUS_SESSION_BUS_ADDRESS").empty() || env("XDG_RUNTIME_DIR").empty())
      GTEST_SKIP() << "needs the private session of scripts/session.sh";
    ASSERT_TRUE(std::filesystem::exists(env("WISTMOOR_SOURCE_DIR") + "/devstack/node_modules"))
        << "the dev stack is not installed: run devstack/install.sh";
    dir_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
  }

  void TearDown() override {
    if (program_ && program_->started()) {
      ::kill(program_->pid(), SIGTERM);
      EXPECT_EQ(program_->wait(std::chrono::seconds(15)), 0) << program_->stderrText();
    }
    program_.reset();
    stack_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevStack> stack_;
  std::unique_ptr<ChildProcess> program_;

 private:
  std::string name_;
};

}  // namespace wistmoor::test
