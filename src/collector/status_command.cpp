#include "collector/status_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "utils/failure.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace varnolt {

namespace {

std::string os_error(int error) { return std::strerror(error); }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void pipe_failure(int error) {
  throw Failure(FailureKind::command_io, "cannot make a pipe to sh: " + os_error(error));
}

// A new pipe, both ends close-on-exec.
void open_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) pipe_failure(errno);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  // An end on 0, 1 or 2 (the plugin was started with a standard descriptor
  // closed) moves above them, so that placing the child's ends on 0, 1 and 2
  // never overwrites another end.
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) pipe_failure(errno);
    end->reset(moved);
  }
}

// Reads what `fd` has, at most one pipe's worth, onto the end of `bytes`.
ssize_t read_more(int fd, std::string& bytes) {
  constexpr std::size_t read_size = std::size_t{1} << 16;  // a Linux pipe's default capacity
  const std::size_t used = bytes.size();
  // Geometric growth: each byte is copied a bounded number of times.
  if (bytes.capacity() - used < read_size)
    bytes.reserve(std::max(2 * bytes.capacity(), used + read_size));
  bytes.resize(used + read_size);
  const ssize_t got = ::read(fd, bytes.data() + used, read_size);
  bytes.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  return got;
}

// The exit status of a wait status: the exit code, or 128 + the signal that ended it.
std::int32_t exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Collects the child's exit status; with `block` false, nothing when it is
// still running. 0 when the system has already reaped it (SIGCHLD ignored),
// -1 when waiting fails.
std::optional<std::int32_t> reaped(pid_t pid, bool block) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return errno == ECHILD ? 0 : -1;
  return exit_status_of(status);
}

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (before Linux 5.3, or refused by a seccomp filter).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Without a pidfd, how often the loop looks whether sh has ended.
constexpr int reap_interval_ms = 50;

// Reads both pipes in one poll loop while sh runs, so that a child filling one
// pipe is never held up while the other is being read, and returns sh's exit
// status. Once sh has ended and been reaped, what is already in the pipes is
// read, up to end of file or until they are empty, and the loop stops: a
// process the command left running may hold the pipes open for ever, and all
// that sh and the commands it waited for wrote is in the pipes by then.
std::int32_t drain(pid_t pid, Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  Fd* fds[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  Fd pidfd;
  pidfd.reset(open_pidfd(pid));
  std::optional<std::int32_t> status;
  for (;;) {
    pollfd polled[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      polled[n] = pollfd{fds[i]->get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) return status ? *status : *reaped(pid, true);
    if (!status && pidfd.get() >= 0) {
      polled[n] = pollfd{pidfd.get(), POLLIN, 0};
      which[n++] = 2;
    }
    const int timeout = status ? 0 : pidfd.get() >= 0 ? -1 : reap_interval_ms;
    const int ready = ::poll(polled, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Failure(FailureKind::command_io,
                    "cannot wait for the output of sh: " + os_error(errno));
    }
    if (ready == 0 && status) return *status;  // sh has ended and the pipes are empty
    for (nfds_t k = 0; k < n; ++k) {
      if (which[k] == 2 || polled[k].revents == 0) continue;
      int i = which[k];
      const ssize_t got = read_more(fds[i]->get(), *sinks[i]);
      if (got == 0) {
        fds[i]->reset();  // end of file
      } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
        throw Failure(FailureKind::command_io,
                      std::string("cannot read the ") + (i == 0 ? "standard output" : "standard error") +
                          " of sh: " + os_error(errno));
      }
    }
    // Looked at after the reads, so that the pipes are read once more with sh ended.
    const bool pidfd_ready = n > 0 && which[n - 1] == 2 && polled[n - 1].revents != 0;
    if (!status && (pidfd.get() < 0 || pidfd_ready)) status = reaped(pid, false);
  }
}

// The standard error read as US-ASCII: each byte above 0x7F stands for U+FFFD.
std::string ascii_decoded(std::string bytes) {
  std::size_t high = 0;
  for (unsigned char c : bytes) high += c > 0x7F;
  if (high == 0) return bytes;
  std::string text;
  text.reserve(bytes.size() + 2 * high);
  for (unsigned char c : bytes) {
    if (c > 0x7F)
      text += "\xEF\xBF\xBD";
    else
      text += static_cast<char>(c);
  }
  return text;
}

// The standard output read as UTF-8; copied only when it needs repair.
std::string utf8_read(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_decoded(bytes);
}

// Where sh is looked for, in order: "<dir>/sh" for each directory of PATH,
// empty entries skipped, since an empty entry would mean the working directory
// and run whatever file named sh lies there. Without PATH, the system's default
// path (confstr _CS_PATH), as execvp does.
std::vector<std::string> sh_candidates() {
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else if (std::size_t size = ::confstr(_CS_PATH, nullptr, 0); size > 0) {
    path.resize(size);
    ::confstr(_CS_PATH, path.data(), size);
    path.pop_back();  // the terminating NUL
  }
  std::vector<std::string> candidates;
  for_each_piece(path, ":", [&](std::string_view dir) {
    if (!dir.empty()) candidates.push_back(std::string(dir) + "/sh");
  });
  return candidates;
}

// Starts `sh -c <status command line>` with its standard streams on the given
// pipe ends: the first candidate that can be started is used, and one that
// cannot (missing, not executable, not a program, a symlink loop) is passed
// over; when none can, the failure names the reason of the last attempt.
// Every descriptor the plugin opens is close-on-exec; whatever it inherited
// above 2 is closed in the child as well.
pid_t spawn_sh(int stdin_fd, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) throw Failure(FailureKind::command_start, "cannot start sh: " + os_error(rc));
  struct Destroy {
    posix_spawn_file_actions_t* a;
    ~Destroy() { posix_spawn_file_actions_destroy(a); }
  } destroy{&actions};

  if ((rc = posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2)) != 0)
    throw Failure(FailureKind::command_start, "cannot start sh: " + os_error(rc));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) != 0)
    throw Failure(FailureKind::command_start, "cannot start sh: " + os_error(rc));
#else
  // No close-from action: mark every inherited descriptor above 2 close-on-exec
  // instead. The plugin itself runs no other program, so this costs nothing.
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
#endif

  char arg0[] = "sh";
  char arg1[] = "-c";
  std::string command(status_command_line);
  char* argv[] = {arg0, arg1, command.data(), nullptr};
  const std::vector<std::string> candidates = sh_candidates();
  if (candidates.empty())
    throw Failure(FailureKind::command_start, "cannot start sh: PATH names no directory");
  for (const std::string& sh : candidates) {
    pid_t pid = -1;
    rc = ::posix_spawn(&pid, sh.c_str(), &actions, nullptr, argv, environ);
    if (rc == 0) return pid;
  }
  throw Failure(FailureKind::command_start, "cannot start sh: " + os_error(rc));
}

}  // namespace

CommandResult run_status_command() {
  Fd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
  open_pipe(stdin_read, stdin_write);
  open_pipe(stdout_read, stdout_write);
  open_pipe(stderr_read, stderr_write);

  pid_t pid = spawn_sh(stdin_read.get(), stdout_write.get(), stderr_write.get());

  // The child's ends belong to the child now; closing the stdin write end at
  // once gives the command end of file on its standard input.
  stdin_read.reset();
  stdout_write.reset();
  stderr_write.reset();
  stdin_write.reset();

  std::string out_bytes, err_bytes;
  CommandResult result;
  result.exit = drain(pid, stdout_read, out_bytes, stderr_read, err_bytes);
  result.out = utf8_read(std::move(out_bytes));
  result.err = ascii_decoded(std::move(err_bytes));
  return result;
}

}  // namespace varnolt
