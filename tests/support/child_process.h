// Runs a program as a child process with pipes on its three standard
// streams, for tests that drive a real program the way its users do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wistmoor::test {

class ChildProcess {
 public:
  enum class Streams { Blocking, NonBlocking };
  // Starts argv[0] (looked up on PATH when it has no slash) with the current
  // environment plus `env` entries of the form NAME=VALUE. NonBlocking hands
  // the child its standard input and output with O_NONBLOCK set, as some
  // launchers do.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                        Streams streams = Streams::Blocking);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write(const std::string& bytes);
  void closeStdin();

  // The next line of standard output without its LF, or nothing when the
  // stream ended or the timeout passed first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written to standard output that no readLine has taken yet.
  std::string unreadStdout();
  std::string stderrText();
  // Waits until standard error holds the text (or the timeout passes).
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the exit and returns the exit status (128 + signal when
  // killed); kills the child after the timeout.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void pump(int fd, std::string& into, bool& closed);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::thread outThread_, errThread_;
  std::optional<int> exitStatus_;
};

// Runs a command to its end and returns its exit status and standard output.
struct CommandResult {
  int status;
  std::string out;
  std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace wistmoor::test
