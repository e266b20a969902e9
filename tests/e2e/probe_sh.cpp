// A test `sh` for the cases the stand-in site cannot show: built as
// probe-bin/sh, it stands first on PATH and does what VARNOLT_PROBE says.
//   argv   writes its argument vector on stderr, one "[arg]" line each, exit 1
//   stdin  reads its standard input and tells on stderr what it got, exit 1
//   fds    lists its open descriptors above 2 on stderr, exit 1
//   flood  writes a 64 MiB report on stdout and 64 MiB on stderr, 1 MiB at a
//          time in turn, then exits with VARNOLT_PROBE_STATUS (default 0)
//   linger leaves a process behind that holds stdout and stderr open for
//          VARNOLT_PROBE_LINGER seconds (default 5), writes a one-server
//          report and exits 0 at once
// The texts of "flood" are made by flood.hpp, which the tests share.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "flood.hpp"

namespace {

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int argv_mode(int argc, char** argv) {
  std::string text;
  for (int i = 0; i < argc; ++i) text += "[" + std::string(argv[i]) + "]\n";
  put(2, text);
  return 1;
}

int stdin_mode() {
  ::alarm(20);  // a standard input that never ends turns into a signal, not a hang
  char byte;
  ssize_t n;
  do {
    n = ::read(0, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 0)
    put(2, "stdin: end of file");
  else if (n > 0)
    put(2, "stdin: data");
  else
    put(2, std::string("stdin: ") + std::strerror(errno));
  return 1;
}

int fds_mode() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    put(2, "fds: cannot list");
    return 1;
  }
  std::string text = "open above 2:";
  bool any = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    text += " ";
    text += entry->d_name;
    any = true;
  }
  ::closedir(dir);
  put(2, any ? text : text + " none");
  return 1;
}

int flood_mode() {
  put(1, flood::report_head());
  for (int i = 0; i < flood::chunks; ++i) {
    put(1, flood::report_chunk());
    put(2, flood::error_chunk(i));
  }
  put(1, flood::report_tail());
  const char* status = std::getenv("VARNOLT_PROBE_STATUS");
  return status != nullptr ? std::atoi(status) : 0;
}

int linger_mode() {
  const char* seconds = std::getenv("VARNOLT_PROBE_LINGER");
  pid_t pid = ::fork();
  if (pid < 0) return 3;
  if (pid == 0) {  // the process left running, standard streams inherited
    ::sleep(seconds != nullptr ? static_cast<unsigned>(std::atoi(seconds)) : 5);
    std::_Exit(0);
  }
  put(1, "License server status: 27000@linger\n\n"
         "Users of tail:  (Total of 5 licenses issued;  Total of 0 licenses in use)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("VARNOLT_PROBE");
  std::string_view m = mode != nullptr ? mode : "";
  if (m == "argv") return argv_mode(argc, argv);
  if (m == "stdin") return stdin_mode();
  if (m == "fds") return fds_mode();
  if (m == "flood") return flood_mode();
  if (m == "linger") return linger_mode();
  put(2, "probe sh: unknown VARNOLT_PROBE");
  return 1;
}
