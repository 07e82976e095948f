// PEI Foundation interface: PPI and notify descriptors, the PEI services table
// (IA-32 layout, PI member order) and the service signatures.
#pragma once

#include "pi/types.h"

// Flags describe a descriptor by OR-ing bits: PIC says the entry may be executed or read in place
// without relocation, and one further bit says whether it carries an interface or a notification.
// A plain interface entry is thus 0x11 before any list end mark.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001u;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020u;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040u;
// Mask of both notify bits, 0x20 | 0x40 = 0x60. A nonzero result of Flags & 0x60 says that the
// entry is a notify descriptor, whichever of the two kinds it is.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060u;
// Descriptor lists carry no count, so the last entry has to hold this bit; without it a walk
// continues into whatever lies behind the array. A list with a single interface needs it too:
// 0x80000011.
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;

// Declared ahead of their bodies because the function pointer types below name them, while the
// services table itself is built from those pointer types.
struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_STATUS_CODE_DATA;

// Flags and Guid lie at the same offsets as in the notify descriptor, so a list walker can read
// both before it knows which kind of entry it has. Ppi is untyped: the GUID alone tells the user
// which structure to cast it to.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  void *Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_PEI_SERVICES **PeiServices,
                                                         EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                         void *Ppi);

// Same 12-byte shape as a PPI descriptor, but the third word is code to call instead of an
// interface pointer. Setting the wrong flag bits would make that word be taken for the other kind.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

using EFI_PEIM_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES **PeiServices);

// The 8-byte signature comes first and the four 4-byte fields follow without padding, 8 + 16 = 24,
// which is where the first service pointer of the table starts.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// Stored little-endian, so the low byte 0x50, the letter P, comes first in memory and the text
// reads forwards in a dump.
constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"
// The high half is the major version and the low half the minor one times ten plus the patch
// digit: 0x0001 and 0x0050, which is 80 in decimal. Revisions can be compared as plain integers.
constexpr UINT32 PEI_SERVICES_REVISION = 0x00010050u;             // PI 1.80

// Prefix of the optional data of a status code. HeaderSize tells where the payload begins and Size
// counts the payload alone, so a record with 8 bytes of payload has HeaderSize 20, Size 8 and
// takes 28 bytes.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Size) == 2);
static_assert(offsetof(EFI_STATUS_CODE_DATA, Type) == 4);

using PS = const EFI_PEI_SERVICES **;

using EFI_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI *)(PS, const EFI_PEI_PPI_DESCRIPTOR *PpiList);
using EFI_PEI_REINSTALL_PPI = EFI_STATUS(EFIAPI *)(PS, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                   const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
using EFI_PEI_LOCATE_PPI = EFI_STATUS(EFIAPI *)(PS, const EFI_GUID *Guid, UINTN Instance,
                                                EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, void **Ppi);
using EFI_PEI_NOTIFY_PPI = EFI_STATUS(EFIAPI *)(PS, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
using EFI_PEI_GET_BOOT_MODE = EFI_STATUS(EFIAPI *)(PS, EFI_BOOT_MODE *BootMode);
using EFI_PEI_SET_BOOT_MODE = EFI_STATUS(EFIAPI *)(PS, EFI_BOOT_MODE BootMode);
using EFI_PEI_GET_HOB_LIST = EFI_STATUS(EFIAPI *)(PS, void **HobList);
using EFI_PEI_CREATE_HOB = EFI_STATUS(EFIAPI *)(PS, UINT16 Type, UINT16 Length, void **Hob);
using EFI_PEI_INSTALL_PEI_MEMORY = EFI_STATUS(EFIAPI *)(PS, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                        UINT64 MemoryLength);
using EFI_PEI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI *)(PS, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                    EFI_PHYSICAL_ADDRESS *Memory);
using EFI_PEI_FREE_PAGES = EFI_STATUS(EFIAPI *)(PS, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_PEI_ALLOCATE_POOL = EFI_STATUS(EFIAPI *)(PS, UINTN Size, void **Buffer);
using EFI_PEI_COPY_MEM = void(EFIAPI *)(void *Destination, const void *Source, UINTN Length);
using EFI_PEI_SET_MEM = void(EFIAPI *)(void *Buffer, UINTN Size, UINT8 Value);
using EFI_PEI_REPORT_STATUS_CODE = EFI_STATUS(EFIAPI *)(PS, EFI_STATUS_CODE_TYPE Type,
                                                        EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                        const EFI_GUID *CallerId,
                                                        const EFI_STATUS_CODE_DATA *Data);
using EFI_PEI_RESET_SYSTEM = EFI_STATUS(EFIAPI *)(PS);
using EFI_PEI_RESET2_SYSTEM = void(EFIAPI *)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                             UINTN DataSize, void *ResetData);
// Services this module never calls; kept as plain pointers so the table has its PI layout.
using EFI_PEI_UNUSED_SERVICE = void *;

// Callers reach a service through its fixed offset, so member order is a binary contract: 24
// header bytes plus 28 pointers of 4 bytes make 136. Adding, removing or swapping a member
// redirects calls to the wrong function. Services that take PS receive a pointer to the table
// pointer, not the table address itself.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // This slot and the next two hold offsets 56 to 64. Dropping one of them would move
  // InstallPeiMemory from 68 to 64 and shift everything after it.
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  // CopyMem and SetMem take no PEI services argument, unlike the services before them. SetMem also
  // expects the size before the fill value, the reverse of the C memset order.
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  // Takes nothing but the services pointer, so the kind of reset cannot be chosen here;
  // ResetSystem2 at the end of the table accepts a reset type.
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // These two slots point to interface structures, not to functions, and are untyped here, so a
  // user has to cast them before calling through them.
  void *CpuIo;
  void *PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  // Drops the services argument and returns void, so a caller gets no status to test if it should
  // come back. DataSize gives the length in bytes of ResetData.
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};
// The checks below fail the build as soon as a member moves or pointers are not 4 bytes wide,
// instead of letting a call land in a neighbouring slot at run time.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 28);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40);
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 44);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 56);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 60);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 64);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 68);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 72);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 80);
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 84);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 88);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 92);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96);
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 100);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 104);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 108);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetVolumeInfo) == 112);
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 116);
static_assert(offsetof(EFI_PEI_SERVICES, FindSectionData3) == 120);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo2) == 124);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 128);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132);

// Status-code types and values used by the module.
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001u;
// The low byte of a status-code type is its class and the high bits are the severity, combined by
// OR: a major error is EFI_ERROR_CODE | EFI_ERROR_MAJOR = 0x80000002.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_CODE = 0x00000002u;
constexpr EFI_STATUS_CODE_TYPE EFI_DEBUG_CODE = 0x00000003u;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MINOR = 0x40000000u;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_MAJOR = 0x80000000u;
// Contains the major bit plus 0x10000000, as the uncontained value contains it plus 0x20000000. A
// test of the major bit alone therefore matches all three; telling them apart needs a comparison
// of the whole severity field.
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNRECOVERED = 0x90000000u;
constexpr EFI_STATUS_CODE_TYPE EFI_ERROR_UNCONTAINED = 0xA0000000u;
// Supplies the upper half of a status value, and the operation constants below supply the lower
// half. The memory test progress value is 0x00050000 | 0x1006 = 0x00051006.
constexpr EFI_STATUS_CODE_VALUE EFI_COMPUTING_UNIT_MEMORY = 0x00050000u;
constexpr EFI_STATUS_CODE_VALUE EFI_CU_MEMORY_PC_TEST = 0x00001006u;
// An error code, to be paired with an error type: progress and error operations share one number
// range, so the type decides how 0x1009 is read.
constexpr EFI_STATUS_CODE_VALUE EFI_CU_MEMORY_EC_NONE_DETECTED = 0x00001009u;

// Reset PPI (PI 1.0): one member, the same signature as the ResetSystem service.
struct EFI_PEI_RESET_PPI {
  // Shares its name with the member of the Reset2 interface but not its arguments: this one takes
  // the services pointer and returns a status.
  EFI_PEI_RESET_SYSTEM ResetSystem;
};
static_assert(sizeof(EFI_PEI_RESET_PPI) == 4);

// Reset2 PPI: one member, no PEI services argument.
struct EFI_PEI_RESET2_PPI {
  // The arguments are those of ResetSystem2, so a call written for the older Reset PPI passes the
  // wrong stack contents here.
  EFI_PEI_RESET2_SYSTEM ResetSystem;
};
static_assert(sizeof(EFI_PEI_RESET2_PPI) == 4);

struct EFI_PEI_CAPSULE_PPI {
  // Base and size are passed by address and can both be changed by the call, whereas CreateState
  // below takes them by value.
  EFI_STATUS(EFIAPI *Coalesce)(PS, void **MemoryBase, UINTN *MemSize);
  EFI_STATUS(EFIAPI *CheckCapsuleUpdate)(PS);
  EFI_STATUS(EFIAPI *CreateState)(PS, void *CapsuleBase, UINTN CapsuleSize);
};
static_assert(sizeof(EFI_PEI_CAPSULE_PPI) == 12);
static_assert(offsetof(EFI_PEI_CAPSULE_PPI, CheckCapsuleUpdate) == 4);
static_assert(offsetof(EFI_PEI_CAPSULE_PPI, CreateState) == 8);

struct EFI_SEC_PLATFORM_INFORMATION_PPI {
  // StructureSize points to a 64-bit value although UINTN has 32 bits here. Passing the address of
  // a UINTN would let the callee touch 4 bytes beyond it.
  EFI_STATUS(EFIAPI *PlatformInformation)(PS, UINT64 *StructureSize, void *PlatformInformationRecord);
};
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_PPI) == 4);
