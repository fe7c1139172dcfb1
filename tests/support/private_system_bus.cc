/*
 * Runs a dbus-daemon as a child process, with a configuration written to a folder made for this
 * object. The address line that the daemon prints shows that it is up, and started() is true only
 * once it has been read. The destructor stops the daemon before it removes the folder with the
 * socket.
 */
#include "tests/support/private_system_bus.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace wistmoor::test {

namespace {

// SOCKET and NAME are filled in by the constructor. Later rules override earlier ones, so the one
// allowed name must follow the deny for all names.
const char* kPolicy = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=SOCKET</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <deny own="*"/>
    <allow own="NAME"/>
  </policy>
</busconfig>
)";

void replace(std::string& text, const std::string& what, const std::string& with) {
  // Changes the first occurrence only. `what` must be present: otherwise find gives npos and
  // std::string::replace throws.
  text.replace(text.find(what), what.size(), with);
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& ownedName) {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter separates buses within
  // one.
  dir_ = std::filesystem::temp_directory_path() /
         ("system-bus-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir_);
  std::string config = kPolicy;
  replace(config, "SOCKET", (dir_ / "system_bus_socket").string());
  replace(config, "NAME", ownedName);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(dir_ / "system.conf") << config;

  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--config-file=" + (dir_ / "system.conf").string(), "--nofork", "--print-address=1"});
  auto line = daemon_->readLine(std::chrono::seconds(10));
  if (!line || line->empty()) {
    failure_ = "dbus-daemon did not start: " + daemon_->stderrText();
    return;
  }
  address_ = *line;
}

PrivateSystemBus::~PrivateSystemBus() {
  if (daemon_ && daemon_->started()) {
    ::kill(daemon_->pid(), SIGTERM);
    daemon_->wait(std::chrono::seconds(5));
  }
  // With an error code the removal reports failure without throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace wistmoor::test
