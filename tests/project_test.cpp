// The project stands alone and names things in its own words: no source or build file
// reaches for the directory beside the checkout, and no file uses the names of other
// vendors' documents for the chipset's devices and features.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every file of the checkout but the build trees and git's own.
std::vector<fs::path> ProjectFiles() {
  std::vector<fs::path> files;
  const fs::path root = PREMEM_SOURCE_DIR;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), root);
    const std::string top = relative.begin()->string();
    if (top == ".git" || top.rfind("build", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

std::string Read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Project, NoSourceOrBuildFileReachesOutsideTheCheckout) {
  // Assembled, so that this file does not match itself.
  const std::string outside = std::string("../") + "shared";
  const std::vector<fs::path> files = ProjectFiles();
  ASSERT_GT(files.size(), 100u) << "the walk found too few files under " << PREMEM_SOURCE_DIR;
  for (const fs::path &file : files) {
    if (file.extension() == ".md") continue;  // documentation may say where data came from
    EXPECT_EQ(Read(file).find(outside), std::string::npos) << file;
  }
}

// The first of the foreign names in `text` (any case; the short one only as a whole
// word), or an empty string.
std::string ForeignName(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Assembled, so that this file does not match itself.
  for (const std::string &name : {std::string("p2") + "sb", std::string("p") + "mc", std::string("x") + "mp"})
    if (text.find(name) != std::string::npos) return name;
  const std::string word = std::string("p") + "cr";
  auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    if ((at == 0 || !isWordChar(text[at - 1])) && (at + word.size() >= text.size() || !isWordChar(text[at + word.size()])))
      return word;
  return {};
}

TEST(Project, DevicesAndFeaturesAreNamedInTheProjectsOwnWords) {
  for (const fs::path &file : ProjectFiles()) {
    EXPECT_EQ(ForeignName(Read(file)), "") << file;
    EXPECT_EQ(ForeignName(file.filename().string()), "") << file;
  }
}

}  // namespace
