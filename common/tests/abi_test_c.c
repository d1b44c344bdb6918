/* The ABI header compiles as C with the same layout checks. */
#include "ps3mod.h"

unsigned abi_c_host_size(void) { return (unsigned)sizeof(ps3mod_host); }
int abi_c_has_pacing(const ps3mod_host* h) { return PS3MOD_HAS(h, set_pacing); }
