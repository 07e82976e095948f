/* premem_init executes in place from flash: code and constants only, nothing writable.
   IMAGE_BASE is given on the link command line (the image is linked twice). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_ModuleEntryPoint)

SECTIONS
{
  . = IMAGE_BASE;
  .text : ALIGN(16) {
    KEEP(*(.text._ModuleEntryPoint))
    *(.text .text.*)
  }
  .rodata : ALIGN(16) {
    *(.rodata .rodata.*)
    *(.data.rel.ro .data.rel.ro.*)
  }
  /* Must stay empty: a test checks that the image has no writable data. */
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*)
  }
}
