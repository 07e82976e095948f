// Runs the premem-sim command the way a user does, for the command-line tests.
#pragma once

#include <string>

namespace clitest {

struct RunResult {
  int status;  // exit status, -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// `args` as a shell would split them; standard output and error are kept apart.
RunResult RunSim(const std::string &args);

// A file name in the test's temporary directory, unique to this process.
std::string TempPath(const std::string &name);
std::string Slurp(const std::string &path);
size_t CountLines(const std::string &text);

}  // namespace clitest
