/* stb_vorbis_impl.c - the stb_vorbis implementation, compiled in for the Windows
   build (Linux links Debian's libstb). */
#include <stb_vorbis.h>
