// Runs tests/fake_mail_server.py with one scenario for a test: a scripted IMAP, POP3 or SMTP server on
// 127.0.0.1 that records every line it receives. Stopped (by its process id) when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace swmail::testing {

class FakeMailServer {
 public:
  // Starts the script with its standard output on a pipe and blocks until it has printed its port,
  // so a constructed object can be connected to at once. The log is named after the scenario, so
  // two servers with the same scenario need different folders.
  FakeMailServer(const std::string& scenario, const std::filesystem::path& folder)
      : log_(folder / ("fake-" + scenario + ".log")) {
    int out[2];
    if (::pipe(out) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv points into these strings, so they must be named variables that live until the spawn
    // call returns.
    const std::string script = std::string(SWMAIL_TEST_SOURCE_DIR) + "/fake_mail_server.py";
    const std::string log = log_.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(scenario.c_str()), const_cast<char*>(log.c_str()), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the fake mail server");
    }
    // The parent's copy of the write end is closed by now, so a script that exits without printing
    // gives end of file here instead of a wait without end.
    FILE* reader = ::fdopen(out[0], "r");
    if (reader == nullptr || std::fscanf(reader, "%d", &port_) != 1) {
      if (reader != nullptr)
        std::fclose(reader);
      // The destructor does not run when a constructor throws, so the child has to be ended here.
      Stop();
      throw std::runtime_error("the fake mail server did not say its port");
    }
    std::fclose(reader);
  }
  ~FakeMailServer() { Stop(); }
  FakeMailServer(const FakeMailServer&) = delete;
  FakeMailServer& operator=(const FakeMailServer&) = delete;

  int port() const noexcept { return port_; }
  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  /// Every line the server received so far, each ended by '\n'.
  std::string Received() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // Ends the child and reaps it. The reset to -1 makes a second call do nothing, and the check
  // matters because kill with 0 or -1 would signal a whole group of processes.
  void Stop() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace swmail::testing
