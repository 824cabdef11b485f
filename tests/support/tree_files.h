#pragma once
// Folders of files as tests write, read and compare them, and commands run the way a user runs the
// tools (a shell, stdout and stderr together).
#include <filesystem>
#include <map>
#include <string>

namespace lumorel::test {

// Writes the file (creating its folders), bytes as given.
void writeBytes(const std::filesystem::path& file, const std::string& content);
std::string readBytes(const std::filesystem::path& file);
// Every regular file below root, by relative path, with its content.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root);
// Runs the command through the shell with stderr joined to stdout; returns the exit status.
int runCommand(const std::string& command, std::string* output);

}  // namespace lumorel::test
