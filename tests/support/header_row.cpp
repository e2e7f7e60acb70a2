// A function of the program's own whose code lies under a line-table row that names a library header,
// with no inlined call around it: what the optimiser sometimes leaves behind, written here by hand.
// This file includes nothing, so the compiler numbers no source file but this one and the row's file
// can take the next number.
#if defined(__x86_64__)
namespace profile_test {

extern const int kHeaderRowOwnLine;
const int kHeaderRowOwnLine = __LINE__ + 5;  // the asm statement's: the function's last own line before it

// Returns the address under the header's row.
__attribute__((noinline)) unsigned long header_row_outside_any_inlining() {
  unsigned long at = 0;
  asm volatile(
      ".file 2 \"/usr/include/c++/12/bits/regex.h\"\n"
      ".loc 2 2697 0\n"
      "1: nop\n"
      "lea 1b(%%rip), %0\n"
      : "=r"(at));
  return at;
}

}  // namespace profile_test
#endif
