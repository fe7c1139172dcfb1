/*
 * Starts a program with fork and exec and connects its standard streams to pipes. Two reader
 * threads drain its output and errors into strings under one mutex and signal a condition
 * variable, on which readLine, waitForStderr and wait block. Draining all the time keeps the child
 * from stalling on a full pipe while the test is busy writing or waiting. The exit status is
 * collected once, by wait, and kept for later calls.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wistmoor::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           Streams streams) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the spare pipe ends out of the child, while the dup2 copies below stay
  // open across exec. A child that inherited in[1] would never see the end of its own input. If a
  // pipe can't be made, pid_ stays -1 and started() is false.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& entry : env) {
    // The name keeps its "=", so the entry "A=1" replaces an inherited "A=0" but leaves "AB=2"
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }
  // These pointers borrow from argv and environment, so neither may change from here until exec.
  // Building them before fork also keeps allocation out of the child.
  std::vector<char*> argvPtrs, envPtrs;
  for (const auto& a : argv) argvPtrs.push_back(const_cast<char*>(a.c_str()));
  argvPtrs.push_back(nullptr);
  for (const auto& e : environment) envPtrs.push_back(const_cast<char*>(e.c_str()));
  envPtrs.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (streams == Streams::NonBlocking) {
      // O_NONBLOCK belongs to each pipe end separately, so the parent's ends stay blocking.
      for (int fd : {0, 1}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would
    // otherwise pass that on.
    signal(SIGPIPE, SIG_DFL);
    execvpe(argvPtrs[0], argvPtrs.data(), envPtrs.data());
    // Reached when exec fails. The parent sees a started child that exits with 127, and _exit
    // skips the exit handlers copied from the parent.
    _exit(127);
  }
  // The parent must drop the child's ends, or its readers would never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  outThread_ = std::thread([this] { pump(stdout_, out_, outClosed_); });
  errThread_ = std::thread([this] { pump(stderr_, err_, errClosed_); });
}

ChildProcess::~ChildProcess() {
  // The child is killed and reaped before the joins below, since the readers return when their
  // pipes close.
  if (pid_ > 0 && !exitStatus_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  closeStdin();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

void ChildProcess::pump(int fd, std::string& into, bool& closed) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      closed = true;
      changed_.notify_all();
      return;
    }
    into.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
}

void ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::closeStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Also wakes at the end of the stream. For output "a\nb", the first call returns "a" and the
  // next nothing, leaving "b" for unreadStdout.
  changed_.wait_for(lock, timeout, [&] { return out_.find('\n') != std::string::npos || outClosed_; });
  const auto lf = out_.find('\n');
  if (lf == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, lf);
  out_.erase(0, lf + 1);
  return line;
}

std::string ChildProcess::unreadStdout() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::stderrText() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also succeeds when the stream closes, so the text is looked for once more.
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || errClosed_; }) &&
         err_.find(text) != std::string::npos;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exitStatus_) return *exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) return -1;
    // After the kill the loop goes on until waitpid reaps the child, so a timeout normally returns
    // 137, which is 128 plus SIGKILL's 9.
    if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Let the readers collect the last output.
  std::unique_lock lock(mutex_);
  // Bounded, because a process the child started may still hold the pipes open.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return outClosed_ && errClosed_; });
  return *exitStatus_;
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  ChildProcess child(argv);
  child.write(input);
  child.closeStdin();
  const int status = child.wait();
  return {status, child.unreadStdout(), child.stderrText()};
}

}  // namespace wistmoor::test
