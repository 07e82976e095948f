/*
 * Runs a shell command and gathers its exit status, standard output through a pipe, and standard
 * error through a temporary file named after the process, which is deleted once read.
 */
#include "support/cli_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace clitest {

std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "premem_cli_" + std::to_string(getpid()) + "_" + name;
}

std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

size_t CountLines(const std::string &text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

RunResult RunSim(const std::string &args) {
  const std::string errPath = TempPath("stderr.txt");
  const std::string cmd = std::string(PREMEM_SIM_BINARY) + " " + args + " 2>" + errPath;
  RunResult r{};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "", "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The pipe is read to its end before this wait, so a child with much output cannot block
  // forever, and the error file is complete when Slurp reads it.
  const int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = Slurp(errPath);
  std::remove(errPath.c_str());
  return r;
}

}  // namespace clitest
