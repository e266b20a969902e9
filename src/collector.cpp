// The collection pass: the status command run through sh, and the chart
// writer with its one buffered writer of standard output.
#include "collector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "utils/text.hpp"

extern char** environ;

namespace varnolt {

namespace {

// Writes all of `data` to `fd`, retrying interrupted and partial writes.
// Returns false when the descriptor refuses the bytes.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string os_error(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------
// Templates of the chart block.

constexpr std::string_view chart_head = "CHART license.";
constexpr std::string_view chart_tail =
    " '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' 'license.flexlm' line 60004 60 '' "
    "'' 'flexlm'";
constexpr std::string_view begin_head = "\nBEGIN license.";
constexpr std::string_view begin_tail = " 0";
constexpr std::string_view end_text = "END\n\n";

// "DIMENSION '<f><suffix>' '<f><suffix>' absolute 1 1"
void append_dimension_line(std::string& text, std::string_view feature, std::string_view suffix) {
  text += "DIMENSION '";
  text += feature;
  text += suffix;
  text += "' '";
  text += feature;
  text += suffix;
  text += "' absolute 1 1";
}

// "SET '<f><suffix>' = <value>"; an absent value is the empty text, which
// netdata reads as "not collected" rather than as 0.
void append_set_line(std::string& text, std::string_view feature, std::string_view suffix,
                     std::optional<std::int32_t> value) {
  text += "SET '";
  text += feature;
  text += suffix;
  text += "' = ";
  if (value) text += std::to_string(*value);
}

std::string dimension_text(std::string_view feature) {
  std::string text;
  text.reserve(4 * feature.size() + 96);
  append_dimension_line(text, feature, "_issued");
  text += '\n';
  append_dimension_line(text, feature, "_used");
  return text;
}

std::string set_text(std::string_view feature, const FeatureUsage& usage) {
  std::string text;
  text.reserve(2 * feature.size() + 56);
  append_set_line(text, feature, "_issued", usage.issued);
  text += '\n';
  append_set_line(text, feature, "_used", usage.used);
  return text;
}

// ---------------------------------------------------------------------------
// Running the status command.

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

// The bytes read from one pipe, held in fixed-size chunks so that a long
// output is never copied while it grows; assembled into one text at the end.
class ChunkedBytes {
 public:
  // Room for the next read.
  char* space() {
    if (chunks_.empty() || used_ == chunk_size) {
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size));
      used_ = 0;
    }
    return chunks_.back().get() + used_;
  }
  std::size_t space_size() const { return chunk_size - used_; }
  void commit(std::size_t n) {
    used_ += n;
    total_ += n;
  }

  // The whole text. Each chunk is released as soon as it is copied, so the
  // peak stays near one copy of the text.
  std::string assembled() {
    std::string text;
    text.reserve(total_);
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      std::size_t n = i + 1 == chunks_.size() ? used_ : chunk_size;
      text.append(chunks_[i].get(), n);
      chunks_[i].reset();
    }
    chunks_.clear();
    used_ = total_ = 0;
    return text;
  }

 private:
  // Above malloc's mmap threshold: every chunk is its own mapping and goes
  // back to the system when released.
  static constexpr std::size_t chunk_size = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = 0;
  std::size_t total_ = 0;
};

// Reads both pipes to end of file at the same time, in one poll loop, so that
// a child filling one pipe is never held up while the other is being read.
void drain(Fd& out_fd, ChunkedBytes& out, Fd& err_fd, ChunkedBytes& err) {
  Fd* fds[2] = {&out_fd, &err_fd};
  ChunkedBytes* sinks[2] = {&out, &err};
  for (;;) {
    pollfd polled[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      polled[n] = pollfd{fds[i]->get(), POLLIN, 0};
      which[n] = i;
      ++n;
    }
    if (n == 0) return;
    if (::poll(polled, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw Failure(FailureKind::command_io,
                    "cannot wait for the output of sh: " + os_error(errno));
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      ChunkedBytes& sink = *sinks[i];
      char* space = sink.space();  // before space_size(): it may start a new chunk
      ssize_t got = ::read(fds[i]->get(), space, sink.space_size());
      if (got > 0) {
        sink.commit(static_cast<std::size_t>(got));
      } else if (got == 0) {
        fds[i]->reset();  // end of file
      } else if (errno != EINTR && errno != EAGAIN) {
        throw Failure(FailureKind::command_io,
                      std::string("cannot read the ") + (i == 0 ? "standard output" : "standard error") +
                          " of sh: " + os_error(errno));
      }
    }
  }
}

// The child's exit status: its exit code, 128 + the signal that ended it, 0
// when the system has already reaped it (SIGCHLD ignored), -1 when waiting fails.
std::int32_t exit_status(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == ECHILD ? 0 : -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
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

// Starts `sh -c <status command line>` with its standard streams on the given
// pipe ends. Every descriptor the plugin opens is close-on-exec; whatever it
// inherited above 2 is closed in the child as well.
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
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  if (rc != 0) throw Failure(FailureKind::command_start, "cannot start sh: " + os_error(rc));
  return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// OutputWriter

OutputWriter::OutputWriter(int fd) : fd_(fd) {}

OutputWriter::OutputWriter(std::vector<std::string>* flushed) : flushed_(flushed) {}

OutputWriter::~OutputWriter() { flush(); }

void OutputWriter::write(std::string_view text) { append_ascii(pending_, text); }

void OutputWriter::flush() {
  if (pending_.empty()) return;
  if (flushed_ != nullptr) {
    flushed_->push_back(std::move(pending_));
  } else if (fd_ >= 0) {
    // Bytes that standard output refuses (the reader went away) are dropped.
    (void)write_all(fd_, pending_);
  }
  pending_.clear();
}

// ---------------------------------------------------------------------------
// Chart writer

std::vector<std::string> dimension_or_set(std::string_view server, const UsageMap& usage,
                                          std::optional<std::string_view> kind) {
  std::vector<std::string> texts;
  const FeatureMap* features = usage.find(server);
  if (features == nullptr) return texts;
  const bool dimension = kind.has_value() && *kind == "dimension";
  const auto entries = features->ordered();
  texts.reserve(entries.size());
  for (const FeatureMap::Entry* entry : entries)
    texts.push_back(dimension ? dimension_text(entry->key) : set_text(entry->key, entry->value));
  return texts;
}

void write_chart_block(const UsageMap& usage, std::string_view server, OutputWriter& out) {
  out.write(chart_head);
  out.write(server);
  out.write(chart_tail);
  out.write("\n");
  out.flush();

  for (const std::string& text : dimension_or_set(server, usage, "dimension")) {
    out.write(text);
    out.write("\n");
    out.flush();
  }

  out.write(begin_head);
  out.write(server);
  out.write(begin_tail);
  out.write("\n");
  out.flush();

  for (const std::string& text : dimension_or_set(server, usage, "set")) {
    out.write(text);
    out.write("\n");
    out.flush();
  }

  // Left pending: it goes out with the next block's CHART line or at the end.
  out.write(end_text);
}

// ---------------------------------------------------------------------------
// The pass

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

  ChunkedBytes out_bytes, err_bytes;
  drain(stdout_read, out_bytes, stderr_read, err_bytes);

  CommandResult result;
  result.exit = exit_status(pid);
  result.out = utf8_read(out_bytes.assembled());
  result.err = ascii_decoded(err_bytes.assembled());
  return result;
}

int create_charts_dimension(OutputWriter& out) {
  CommandResult result = run_status_command();
  if (result.exit != 0) {
    out.write(result.err);
    out.write("\n");
    out.flush();
    return 1;
  }
  std::string().swap(result.err);  // not used on this road

  // The whole report is parsed before the first byte is written.
  const UsageMap usage = lmstat_parsed_output(result.out);
  std::string().swap(result.out);  // the map holds its own texts

  for (const UsageMap::Entry* server : usage.ordered()) write_chart_block(usage, server->key, out);
  return 0;
}

}  // namespace varnolt
