// The freestanding images: linked with nothing undefined, nothing writable, no static
// constructors, entered at their base, and linked at their two base addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Standard error is folded into the returned text and a failing status is appended, so a caller
// that compares with an empty string also fails when the tool itself failed. The number is the raw
// pclose status: on Linux an exit code of 1 shows up as "<exit 256>". In a pipeline the
// redirection covers only the last command.
std::string RunTool(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (rc != 0) out += "<exit " + std::to_string(rc) + ">";
  return out;
}

struct Section {
  std::string name;
  unsigned long address = 0, size = 0;
};

// Allocated sections from `readelf -SW`.
std::vector<Section> Sections(const std::string &image) {
  std::vector<Section> sections;
  std::istringstream lines(RunTool("readelf -SW " + std::string(image)));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing starts after the bracket because the index inside it may be padded, as in "[ 1]",
    // which would otherwise shift the columns by one word.
    const auto close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::istringstream f(line.substr(close + 1));
    Section s;
    std::string type, addr, off, size;
    // The unnamed section 0 leaves its name column blank, so it is read as a section called NULL
    // with address and size 0, which the callers' checks let pass.
    if (!(f >> s.name >> type >> addr >> off >> size)) continue;
    if (s.name == "Name") continue;  // the heading
    try {
      s.address = std::stoul(addr, nullptr, 16);
      s.size = std::stoul(size, nullptr, 16);
    } catch (...) {
      continue;
    }
    sections.push_back(s);
  }
  return sections;
}

// Returns 0 when the header line is absent, which matches neither base, so a failing readelf shows
// up as an address mismatch.
unsigned long EntryPoint(const std::string &image) {
  std::istringstream lines(RunTool("readelf -hW " + image));
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("Entry point address:");
    // The label is 20 characters long, so the number starts after it; stoul skips the blanks and
    // accepts the 0x prefix.
    if (at != std::string::npos) return std::stoul(line.substr(at + 20), nullptr, 16);
  }
  return 0;
}

struct Image {
  const char *path;
  unsigned long base;
};
// The bases lie 2 MB and 1 MB below 4 GB, so the two images are linked 1 MB apart.
const Image kImages[] = {{PREMEM_IMAGE_LOW, 0xFFE00000ul}, {PREMEM_IMAGE_HIGH, 0xFFF00000ul}};

TEST(Image, LinksWithNoUndefinedSymbols) {
  for (const Image &img : kImages) EXPECT_EQ(RunTool(std::string("nm -u ") + img.path), "") << img.path;
}

TEST(Image, HasNoWritableDataAndNoConstructors) {
  for (const Image &img : kImages) {
    const std::vector<Section> sections = Sections(img.path);
    // An empty list would skip every check in the loop below and let the image through, so the
    // test stops here.
    ASSERT_FALSE(sections.empty()) << img.path;
    for (const Section &s : sections) {
      // A search from position 0 that returns 0 is a prefix test. These sections may exist as long
      // as they are empty, while the constructor sections below fail on their name alone.
      if (s.name == ".data" || s.name == ".bss" || s.name.rfind(".data.", 0) == 0 || s.name.rfind(".bss.", 0) == 0 ||
          s.name == ".tbss" || s.name == ".tdata") {
        EXPECT_EQ(s.size, 0u) << img.path << " " << s.name;
      }
      EXPECT_EQ(s.name.find("init_array"), std::string::npos) << img.path << " " << s.name;
      EXPECT_EQ(s.name.find("ctors"), std::string::npos) << img.path << " " << s.name;
    }
    // No loadable segment may be writable either.
    const std::string phdrs = RunTool(std::string("readelf -lW ") + img.path);
    std::istringstream lines(phdrs);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("LOAD") == std::string::npos) continue;
      std::istringstream f(line);
      std::string type, off, vaddr, paddr, filesz, memsz, flags;
      // The flags column can contain a blank, as in "R E", and then only "R" is extracted. A W
      // directly follows the R, as in "RW", so it is in the part that is read.
      f >> type >> off >> vaddr >> paddr >> filesz >> memsz >> flags;
      EXPECT_EQ(flags.find('W'), std::string::npos) << img.path << ": " << line;
    }
  }
}

TEST(Image, EntryIsAtTheBaseOfTheLinkedRange) {
  for (const Image &img : kImages) {
    // Starting from the largest value makes the comparison with the base fail when no section
    // qualifies. Sections that are not loaded have address 0 and are left out.
    unsigned long lowest = ~0ul;
    for (const Section &s : Sections(img.path))
      if (s.address != 0 && s.size != 0 && s.address < lowest) lowest = s.address;
    EXPECT_EQ(lowest, img.base) << img.path;
    EXPECT_EQ(EntryPoint(img.path), img.base) << img.path;
    EXPECT_NE(RunTool(std::string("nm ") + img.path).find("_ModuleEntryPoint"), std::string::npos);
  }
}

TEST(Image, TheTwoImagesDifferOnlyInWhereTheyAreLinked) {
  EXPECT_NE(EntryPoint(PREMEM_IMAGE_LOW), EntryPoint(PREMEM_IMAGE_HIGH));
  // Same code size at both addresses.
  auto textSize = [](const char *path) {
    for (const Section &s : Sections(path))
      if (s.name == ".text") return s.size;
    return 0ul;
  };
  // The helper returns 0 when there is no .text section; without this check two images that both
  // lack one would compare equal.
  EXPECT_NE(textSize(PREMEM_IMAGE_LOW), 0u);
  EXPECT_EQ(textSize(PREMEM_IMAGE_LOW), textSize(PREMEM_IMAGE_HIGH));
}

// The images keep only what the entry point reaches (--gc-sections), so the per-object
// check below also covers module code that no flow calls yet: no object of the image
// build may hold writable data, a constructor, or call a compiler runtime helper.
std::string ImageObjectsDir() {
  std::string low = PREMEM_IMAGE_LOW;
  // For example, "/b/low.elf" gives "/b/CMakeFiles/module_image.dir".
  return low.substr(0, low.find_last_of('/')) + "/CMakeFiles/module_image.dir";
}

TEST(Image, NoModuleObjectHasWritableDataConstructorsOrRuntimeCalls) {
  const std::string dir = ImageObjectsDir();
  // The names are joined with blanks so that the whole list can be passed as arguments of one
  // readelf or nm command.
  const std::string objects = RunTool("find " + dir + " -name '*.o' | sort | tr '\\n' ' '");
  if (objects.find(".o") == std::string::npos) GTEST_SKIP() << "no image objects under " << dir;

  std::istringstream sections(RunTool("readelf -SW " + objects));
  std::string line, file;
  while (std::getline(sections, line)) {
    // readelf prints this heading only when it is given several files; with a single object the
    // name stays empty in the messages.
    if (line.rfind("File: ", 0) == 0) {
      file = line.substr(6);
      continue;
    }
    const auto close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::istringstream f(line.substr(close + 1));
    std::string name, type, addr, off, size;
    if (!(f >> name >> type >> addr >> off >> size) || name == "Name") continue;
    unsigned long bytes = 0;
    try {
      bytes = std::stoul(size, nullptr, 16);
    } catch (...) {
      continue;
    }
    // .data.rel.ro also matches the ".data." prefix, but it holds constants that merely need
    // relocation, so it is taken out again.
    const bool writable = (name == ".data" || name == ".bss" || name.rfind(".data.", 0) == 0 ||
                           name.rfind(".bss.", 0) == 0 || name.rfind(".tdata", 0) == 0 ||
                           name.rfind(".tbss", 0) == 0) &&
                          name.rfind(".data.rel.ro", 0) != 0;
    const bool constructors = name.find("init_array") != std::string::npos || name.find(".ctors") == 0;
    EXPECT_FALSE(writable && bytes != 0) << file << ": " << name << " holds " << bytes << " bytes";
    // Unlike in the linked images, an empty constructor section is accepted in an object.
    EXPECT_FALSE(constructors && bytes != 0) << file << ": " << name;
  }

  // nm -u -A prints "file: U symbol"; compiler helpers all start with two underscores.
  std::istringstream undefined(RunTool("nm -u -A " + objects));
  while (std::getline(undefined, line)) {
    const auto u = line.find(" U ");
    if (u == std::string::npos) continue;
    // From "a.o:   U memcpy" this leaves "memcpy": the match is three characters long, blanks
    // included.
    const std::string symbol = line.substr(u + 3);
    EXPECT_NE(symbol.rfind("__", 0), 0u) << line;
  }
}

}  // namespace
