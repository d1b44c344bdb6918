/* The ABI header compiles as C with the same layout checks. */
#include "ps3mod.h"

unsigned abi_c_host_size(void) { return (unsigned)sizeof(ps3mod_host); }
