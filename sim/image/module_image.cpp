/*
 * Turns the bytes of a 32-bit ELF executable into an in-memory model: zero-extended copies of its
 * segments, the entry point and two symbol lists. Load reads the file and hands it to Parse, which
 * refuses a bad header or segment with a reason and then lets ReadElfSymbols fill the symbol
 * lists; a file without a symbol table still loads. The address queries rest on the sorting done
 * while parsing, since SymbolAt searches by halves and Low and High look at the first and last
 * segment. Code that edits these public lists has to keep that order.
 */
#include "sim/image/module_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

// Fails when the object would run past the end of the file. Testing the offset first keeps the
// subtraction from wrapping, and memcpy copes with offsets that are not aligned for T.
template <typename T>
bool ReadAt(const std::vector<uint8_t> &file, uint64_t offset, T &out) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, file.data() + offset, sizeof(T));
  return true;
}

// A name that does not demangle, such as a plain C one, comes back as it is. The demangler
// allocates its result with malloc, hence the free.
std::string Demangle(const char *mangled) {
  int status = 0;
  char *text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return mangled;
  std::string out = text;
  std::free(text);
  return out;
}

// "ns::Name(unsigned int)" -> "Name".
std::string BaseName(const std::string &name) {
  // Cutting at the parenthesis first keeps a "::" in the parameter types out of the search:
  // "a::F(b::C)" gives "F", not "C)".
  std::string s = name.substr(0, name.find('('));
  const size_t colon = s.rfind("::");
  return colon == std::string::npos ? s : s.substr(colon + 2);
}

}  // namespace

// Appends to both lists and then sorts them whole, so entries already there are merged in.
// Malformed tables and names are skipped without a report; the caller just gets fewer symbols.
void ReadElfSymbols(const std::vector<uint8_t> &file, uint32_t bias, std::vector<ImageSymbol> &functions,
                    std::vector<ImageSymbol> &objects, const std::set<std::string> *wanted) {
  Elf32_Ehdr eh;
  if (!ReadAt(file, 0, eh) || eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf32_Shdr)) return;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    if (!ReadAt(file, eh.e_shoff + uint64_t(i) * sizeof sh, sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strings;
    // The sh_link field of a symbol table is the section index of its string table.
    if (!ReadAt(file, eh.e_shoff + uint64_t(sh.sh_link) * sizeof strings, strings)) continue;
    if (strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size) continue;
    const char *names = reinterpret_cast<const char *>(file.data() + strings.sh_offset);
    const uint64_t end = uint64_t(sh.sh_offset) + sh.sh_size;
    for (uint64_t at = sh.sh_offset; at + sizeof(Elf32_Sym) <= end; at += sizeof(Elf32_Sym)) {
      Elf32_Sym sym;
      // The bound on st_name also keeps the length given to memchr below above zero.
      if (!ReadAt(file, at, sym) || sym.st_name >= strings.sh_size || sym.st_shndx == SHN_UNDEF) continue;
      const unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      const char *raw = names + sym.st_name;
      // The name is used as a C string from here on, so its terminator must lie inside the string
      // table.
      if (std::memchr(raw, 0, strings.sh_size - sym.st_name) == nullptr) continue;
      if (wanted != nullptr && wanted->count(raw) == 0) continue;
      ImageSymbol s;
      s.linkName = raw;
      s.address = sym.st_value + bias;
      s.size = sym.st_size;
      s.name = Demangle(raw);
      s.baseName = BaseName(s.name);
      (type == STT_FUNC ? functions : objects).push_back(std::move(s));
    }
  }
  auto byAddress = [](const ImageSymbol &a, const ImageSymbol &b) { return a.address < b.address; };
  std::sort(functions.begin(), functions.end(), byAddress);
  std::sort(objects.begin(), objects.end(), byAddress);
}

// The search starts at the last symbol at or below the address and walks down past unsized ones.
// With A at 0x100 (size 0x20) and an unsized label B at 0x108, address 0x110 misses B (8 is not
// below 1), steps back and finds A (0x10 is below 0x20).
const ImageSymbol *SymbolAt(const std::vector<ImageSymbol> &symbols, uint32_t address) {
  auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                             [](uint32_t a, const ImageSymbol &s) { return a < s.address; });
  while (it != symbols.begin()) {
    --it;
    if (address - it->address < std::max<uint32_t>(it->size, 1)) return &*it;
    // A sized symbol that ends before the address closes the search.
    if (it->size != 0) break;
  }
  return nullptr;
}

std::shared_ptr<ModuleImage> ModuleImage::Load(const std::string &path, std::string &error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so tellg gives the file size; the seek back to 0 has to come
  // before the read.
  std::vector<uint8_t> file(in ? static_cast<size_t>(in.tellg()) : 0);
  if (!in || !in.seekg(0).read(reinterpret_cast<char *>(file.data()), static_cast<std::streamsize>(file.size()))) {
    error = "cannot read " + path;
    return nullptr;
  }
  return Parse(file, path, error);
}

std::shared_ptr<ModuleImage> ModuleImage::Parse(const std::vector<uint8_t> &file, const std::string &name,
                                                std::string &error) {
  auto fail = [&](const std::string &why) -> std::shared_ptr<ModuleImage> {
    error = name + ": " + why;
    return nullptr;
  };
  Elf32_Ehdr eh;
  if (!ReadAt(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_386)
    return fail("not a 32-bit x86 ELF file");
  if (eh.e_type != ET_EXEC) return fail("not an executable linked at its address (ELF type " + std::to_string(eh.e_type) + ")");
  if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0) return fail("no program headers");

  auto image = std::make_shared<ModuleImage>();
  image->name = name;
  image->entry = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    if (!ReadAt(file, eh.e_phoff + uint64_t(i) * sizeof ph, ph)) return fail("program header outside the file");
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) return fail("segment at " + Hex(ph.p_vaddr) + " is larger in the file than in memory");
    // The sum is 64-bit, and ending exactly at 4 GiB is allowed: 0xFFF00000 plus 0x100000 bytes
    // gives 0x100000000 and passes.
    if (uint64_t(ph.p_vaddr) + ph.p_memsz > (uint64_t(1) << 32)) return fail("segment at " + Hex(ph.p_vaddr) + " wraps");
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz)
      return fail("segment at " + Hex(ph.p_vaddr) + " outside the file");
    ImageSegment seg;
    seg.address = ph.p_vaddr;
    seg.memorySize = ph.p_memsz;
    seg.bytes.assign(ph.p_memsz, 0);
    std::memcpy(seg.bytes.data(), file.data() + ph.p_offset, ph.p_filesz);
    seg.executable = (ph.p_flags & PF_X) != 0;
    seg.writable = (ph.p_flags & PF_W) != 0;
    image->segments.push_back(std::move(seg));
  }
  if (image->segments.empty()) return fail("no loadable segment");
  std::sort(image->segments.begin(), image->segments.end(),
            [](const ImageSegment &a, const ImageSegment &b) { return a.address < b.address; });
  // After the sort, comparing neighbours is enough to find an overlap.
  for (size_t i = 1; i < image->segments.size(); ++i) {
    const ImageSegment &a = image->segments[i - 1];
    if (uint64_t(a.address) + a.memorySize > image->segments[i].address) return fail("segments overlap");
  }
  if (!image->IsCode(image->entry)) return fail("the entry point " + Hex(image->entry) + " is not in code");
  ReadElfSymbols(file, 0, image->functions, image->objects);
  return image;
}

uint32_t ModuleImage::Low() const { return static_cast<uint32_t>(segments.front().address & ~(kPage - 1)); }

// Returns 64 bits because the end can be 0x100000000, which a uint32_t would turn into 0. Like
// Low, it needs at least one segment, which Parse guarantees.
uint64_t ModuleImage::High() const {
  const ImageSegment &last = segments.back();
  return (uint64_t(last.address) + last.memorySize + kPage - 1) & ~(kPage - 1);
}

bool ModuleImage::IsCode(uint32_t address) const {
  for (const ImageSegment &s : segments)
    if (s.executable && address >= s.address && address - s.address < s.memorySize) return true;
  return false;
}

uint8_t *ModuleImage::Bytes(uint32_t address, size_t length) {
  return const_cast<uint8_t *>(static_cast<const ModuleImage *>(this)->Bytes(address, length));
}

// The length is tested before it is subtracted, so nothing wraps: 4 bytes in a 16-byte segment may
// start at offsets 0 to 12. A range that crosses into an adjacent segment gives null.
const uint8_t *ModuleImage::Bytes(uint32_t address, size_t length) const {
  for (const ImageSegment &s : segments)
    if (address >= s.address && length <= s.memorySize && address - s.address <= s.memorySize - length)
      return s.bytes.data() + (address - s.address);
  return nullptr;
}

const ImageSymbol *ModuleImage::FunctionAt(uint32_t address) const { return SymbolAt(functions, address); }
const ImageSymbol *ModuleImage::ObjectAt(uint32_t address) const { return SymbolAt(objects, address); }

// Overloads share a base name; the one at the lowest address wins because the list is sorted.
std::optional<uint32_t> ModuleImage::FunctionAddress(std::string_view baseName) const {
  for (const ImageSymbol &s : functions)
    if (s.baseName == baseName) return s.address;
  return std::nullopt;
}

std::optional<uint32_t> ModuleImage::ObjectAddress(std::string_view baseName) const {
  for (const ImageSymbol &s : objects)
    if (s.baseName == baseName) return s.address;
  return std::nullopt;
}

// A function is preferred to a data object that holds the same address.
std::string ModuleImage::Describe(uint32_t address) const {
  std::string out = Hex(address);
  const ImageSymbol *s = FunctionAt(address);
  if (s == nullptr) s = ObjectAt(address);
  if (s != nullptr) {
    char off[16];
    std::snprintf(off, sizeof off, "+0x%X", address - s->address);
    out += " (" + s->name + off + ")";
  }
  return out;
}

}  // namespace sim
