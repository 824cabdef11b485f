/*
 * Moves whole files between disk and strings in binary mode, gathers a folder into a map that two
 * trees can be compared by, and collects what a shell command prints.
 */
#include "support/tree_files.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace lumorel::test {

void writeBytes(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the content can be read back
  // at once.
  std::ofstream(file, std::ios::binary) << content;
}

std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[std::filesystem::relative(e.path(), root).string()] = readBytes(e.path());
  return files;
}

// Appends to what output already holds; returns -1 when the shell cannot be started.
int runCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output->append(buffer, n);
  return WEXITSTATUS(pclose(pipe));
}

}  // namespace lumorel::test
