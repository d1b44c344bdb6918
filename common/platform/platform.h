// platform.h - the small operating-system layer under the kit.
//
// Only what the C++ standard library lacks or does differently between
// Windows and POSIX. Paths are UTF-8 everywhere; the Win32 side converts
// them to UTF-16 for every file-system call. Result codes: 0 success,
// -1 failure, unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- files and folders ----------------------------------------------------

struct plat_dir_entry {
    std::string name;  // file name only, UTF-8
    bool is_dir;
    uint64_t size;     // bytes (0 for folders)
    int64_t mtime_ms;  // last write, milliseconds since 1970
};

int plat_read_file(const char* path, std::string* out);                      // whole file
int plat_write_file_atomic(const char* path, const void* data, size_t len);  // <path>.tmp, then replace
int plat_write_file(const char* path, const void* data, size_t len);    // create or truncate, write all, flush to disk
int plat_make_dirs(const char* path);                                   // with every parent; existing is fine
int plat_list_dir(const char* path, std::vector<plat_dir_entry>* out);  // without "." and ".."
int plat_remove_file(const char* path);
int plat_replace_file(const char* from, const char* to);  // rename over an existing file
bool plat_file_exists(const char* path);                  // file or folder
bool plat_is_dir(const char* path);
int plat_file_info(const char* path, plat_dir_entry* out);  // name left empty
int plat_real_path(const char* path, std::string* out);  // every link (and reparse point) resolved; the path must exist
bool plat_path_within(const char* base, const char* path);  // both resolved: path is base or below it
std::string
plat_dirname(const std::string& path);  // cut at the last '/' or '\' ("" if none); a root ("/", "C:\") is kept
std::string plat_basename(const std::string& path);  // after the last '/' or '\'
std::string plat_join(const std::string& dir, const std::string& name);
int plat_set_private(const char* path);  // owner-only access (POSIX 0600, folders 0700); no-op on Windows
int plat_write_file_private(const char* path, const void* data,
                            size_t len);  // created afresh, owner-only from the start (POSIX 0600)
int plat_write_file_private_atomic(const char* path, const void* data,
                                   size_t len);  // the same through <path>.tmp, then replace
// Both paths name one existing file (same device and inode / volume and file id),
// whatever the spelling, links included; false when either cannot be examined.
bool plat_same_file(const char* a, const char* b);
// Creates a new empty file; 1 when the name exists already (never opened), -1 on other
// failures (errno / GetLastError() tell why).
int plat_create_new_file(const char* path);
// Creates an empty file "<path>.<16 hex digits>.tmp" with a name no other file had;
// the name goes to *tmp.
int plat_create_temp_beside(const char* path, std::string* tmp);
// Creates a new owner-only folder "<prefix><random>" below the system's temporary folder
// (mkdtemp below $TMPDIR, else /tmp; GetTempPathW on Windows); its path goes to *out.
int plat_make_temp_dir(const char* prefix, std::string* out);
int plat_remove_tree(const char* path);  // the file or folder with all below it; a missing path is fine
#ifdef _WIN32
std::wstring plat_widen(const char* utf8);
std::string plat_narrow(const wchar_t* utf16);
#endif

// ---- environment ----------------------------------------------------------

bool plat_getenv(const char* name, std::string* out);  // false when unset
int plat_setenv(const char* name, const char* value);  // value NULL unsets
unsigned long plat_last_error();                       // errno / GetLastError of the last failed call

// ---- time -----------------------------------------------------------------

uint64_t plat_perf_counter();
uint64_t plat_perf_frequency();  // counts per second
// A cheaper counter of the same kind, for timing many short runs: the processor's
// time-stamp counter where the system clock itself runs on it (x86-64 Linux with
// the "tsc" clock source; its rate measured once, in about 2 ms, by the first call
// of either), else the performance counter.
uint64_t plat_fast_counter();
uint64_t plat_fast_frequency();  // counts per second
uint64_t plat_tick_ms();         // monotonic, 64-bit milliseconds
void plat_sleep_ms(uint32_t ms);

struct plat_time {
    int year, month, day;  // month 1..12
    int hour, minute, second, ms;
};
void plat_local_time(plat_time* out);

// ---- threads and locks ----------------------------------------------------

enum { PLAT_PRIO_LOW = -1, PLAT_PRIO_NORMAL = 0, PLAT_PRIO_HIGH = 1 };

struct plat_thread;
typedef void (*plat_thread_fn)(void* arg);
plat_thread* plat_thread_start(const char* name, plat_thread_fn fn, void* arg, int priority);  // NULL on failure
void plat_thread_join(plat_thread* t);                                                         // waits, then frees
// Waits at most ms: 0 joined and freed; -1 still running (left to run on, detached).
int plat_thread_join_ms(plat_thread* t, uint32_t ms);
uint64_t plat_thread_id();  // calling thread's id

struct plat_rlock;  // re-entrant lock
plat_rlock* plat_rlock_new();
void plat_rlock_free(plat_rlock* l);
void plat_rlock_enter(plat_rlock* l);
bool plat_rlock_try(plat_rlock* l);
void plat_rlock_leave(plat_rlock* l);

struct plat_rwlock;  // reader-writer lock
plat_rwlock* plat_rwlock_new();
void plat_rwlock_free(plat_rwlock* l);
void plat_rwlock_read(plat_rwlock* l);
void plat_rwlock_read_done(plat_rwlock* l);
void plat_rwlock_write(plat_rwlock* l);
void plat_rwlock_write_done(plat_rwlock* l);

// Spin flag: an atomic exchange on a word with a processor pause while waiting.
struct plat_spin {
    volatile long flag;
};
void plat_spin_lock(plat_spin* s);
void plat_spin_unlock(plat_spin* s);
void plat_cpu_pause();

// ---- loopback TCP ---------------------------------------------------------

typedef intptr_t plat_socket;
#define PLAT_NO_SOCKET ((plat_socket)-1)
enum { PLAT_NET_CLOSED = 0, PLAT_NET_WOULD_BLOCK = -1, PLAT_NET_ERROR = -2 };

int plat_net_init();                                               // once per process; safe to repeat
plat_socket plat_tcp_listen(uint16_t port, uint16_t* bound_port);  // 127.0.0.1; port 0 picks one; a port in use fails
plat_socket plat_tcp_accept(plat_socket listener);  // PLAT_NO_SOCKET when none waits; the new socket starts blocking
plat_socket plat_tcp_connect(uint16_t port);        // to 127.0.0.1, blocking connect
int plat_socket_nonblocking(plat_socket s);
int plat_socket_nodelay(plat_socket s);         // TCP_NODELAY
bool plat_socket_peer_loopback(plat_socket s);  // peer address is 127.0.0.1
int plat_net_error();                           // last socket error code (errno / WSAGetLastError)
// send/recv: bytes moved (> 0), PLAT_NET_CLOSED (recv only), PLAT_NET_WOULD_BLOCK or PLAT_NET_ERROR
long plat_send(plat_socket s, const void* data, size_t len);
long plat_recv(plat_socket s, void* data, size_t len);
void plat_socket_close(plat_socket s);

enum { PLAT_POLL_IN = 1, PLAT_POLL_OUT = 2 };
struct plat_pollfd {
    plat_socket s;
    int want;
    int got;
};
int plat_poll(plat_pollfd* fds, size_t count, int timeout_ms);  // ready count, 0 timeout, -1 error

// ---- random, memory, modules, windows -------------------------------------

int plat_random_bytes(void* out, size_t len);  // cryptographic source

struct plat_region {
    uintptr_t base;  // start of the region holding the address
    size_t size;     // bytes from base with the same state
    bool committed;
    bool readable;
    bool guard;
};
int plat_query_region(const void* addr, plat_region* out);

bool plat_module_loaded(const char* file_name);  // by file name, case-insensitive on Windows

struct plat_lib;  // a loaded shared library
plat_lib* plat_lib_open(const char* path, std::string* error);
void* plat_lib_symbol(plat_lib* lib, const char* name);
void plat_lib_close(plat_lib* lib);
std::string plat_self_path(const void* address_in_module);  // file of the module holding the address

// Top-level windows of this process whose class matches (case-insensitive).
int plat_hide_windows(const char* window_class);   // count hidden; 0 where there are no windows
int plat_close_windows(const char* window_class);  // count asked to close (WM_CLOSE posted)
// A stand-in for the game's window in a program without one (qvhost): a shown top-level window
// of this class that the two calls above reach from every module of the process. Asked to close,
// it calls on_close (on the window's own thread on Windows, on the caller's on POSIX) and stays
// until plat_window_close. Windows: a real window with a thread and message loop of its own.
// POSIX: an entry in the executable's list, which the other modules find at run time as the C
// function "qv_process_windows" that the executable exports (PLAT_EXPORT_PROCESS_WINDOWS in one
// of its sources, linked with -Wl,--export-dynamic-symbol=qv_process_windows); a module that does not find it walks its own list,
// empty unless it opened the window itself. One window at a time; 0 or -1.
int plat_window_open(const char* window_class, void (*on_close)());
bool plat_window_visible();  // open and not hidden
void plat_window_close();    // destroys it; none open is fine
#ifndef _WIN32
int plat_own_windows(const char* window_class, int close);  // this module's list: count hidden / asked to close
#define PLAT_EXPORT_PROCESS_WINDOWS                                                                                    \
    extern "C" __attribute__((visibility("default"))) int qv_process_windows(const char* c, int close) {               \
        return plat_own_windows(c, close);                                                                             \
    }
#endif
// Asks the system not to throttle this process's speed and timer resolution (else its speed
// alone). 0, or -1 when neither was granted; 0 where there is no such throttling.
int plat_set_unthrottled();

// ---- folder watching (inotify on Linux, ReadDirectoryChangesW on Windows) ----
struct plat_watch;
plat_watch* plat_watch_open(const char* dir);  // the folder and all below it; NULL on failure
// Paths changed since the last call (relative to the folder, '/' between parts, repeats
// possible); never blocks. 0, or -1 when the watch broke.
int plat_watch_poll(plat_watch* w, std::vector<std::string>* changed);
void plat_watch_close(plat_watch* w);
