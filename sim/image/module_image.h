// The freestanding image as a file: a 32-bit x86 ELF executable, linked at the address it
// runs from (premem_init-0xFFF00000.elf and its twin at 0xFFE00000). Loading checks the
// headers and keeps the loadable segments, the entry point and the function symbols
// (demangled), which the image runner uses to name addresses and to tell the image's
// hardware-access functions from the rest of its code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ImageSegment {
  uint32_t address = 0;
  uint32_t memorySize = 0;     // bytes past the file's are zero
  std::vector<uint8_t> bytes;  // memorySize bytes
  bool executable = false;
  bool writable = false;
};

struct ImageSymbol {
  uint32_t address = 0;
  uint32_t size = 0;
  std::string name;      // demangled, parameters included
  std::string baseName;  // the name without parameters or namespaces
  std::string linkName;  // as the symbol table has it (mangled)
};

class ModuleImage {
 public:
  // Null with `error` set when the file is not a 32-bit x86 executable this runner can load.
  static std::shared_ptr<ModuleImage> Load(const std::string &path, std::string &error);
  static std::shared_ptr<ModuleImage> Parse(const std::vector<uint8_t> &file, const std::string &name,
                                            std::string &error);

  std::string name;  // the file it came from
  uint32_t entry = 0;
  std::vector<ImageSegment> segments;  // by address, not overlapping
  std::vector<ImageSymbol> functions;  // by address
  std::vector<ImageSymbol> objects;    // data (constant tables, GUIDs), by address

  // The page-aligned span of all segments: [Low(), High()).
  uint32_t Low() const;
  uint64_t High() const;
  bool IsCode(uint32_t address) const;  // inside an executable segment
  // The bytes at [address, address + length) when one segment holds them all (tests
  // patch instructions through it), else null.
  uint8_t *Bytes(uint32_t address, size_t length);
  const uint8_t *Bytes(uint32_t address, size_t length) const;
  const ImageSymbol *FunctionAt(uint32_t address) const;
  const ImageSymbol *ObjectAt(uint32_t address) const;
  // The first function, or data object, with this base name ("OnMemoryInitReady").
  std::optional<uint32_t> FunctionAddress(std::string_view baseName) const;
  std::optional<uint32_t> ObjectAddress(std::string_view baseName) const;
  // "0xFFF01234 (ArchMmioRead32(unsigned int)+0x4)", or the address alone.
  std::string Describe(uint32_t address) const;
};

// The function and data symbols of an ELF file's symbol table, each at `bias` plus its
// value (the load address of a position-independent program, 0 for the image), by
// address; with `wanted`, only those whose link names it holds.
void ReadElfSymbols(const std::vector<uint8_t> &file, uint32_t bias, std::vector<ImageSymbol> &functions,
                    std::vector<ImageSymbol> &objects, const std::set<std::string> *wanted = nullptr);
// The symbol of a list by address that holds `address` (a sized symbol, or an unsized
// one at exactly that address).
const ImageSymbol *SymbolAt(const std::vector<ImageSymbol> &symbols, uint32_t address);

}  // namespace sim
