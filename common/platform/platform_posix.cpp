// platform_posix.cpp - the platform layer on Linux and other POSIX systems:
// files, environment, clocks, pthreads, loopback sockets, memory and modules.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "platform/platform.h"

#include <atomic>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#if defined(__x86_64__) && defined(__linux__)
#include <x86intrin.h>
#endif
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// ---- files and folders ----------------------------------------------------

static int64_t stat_mtime_ms(const struct stat& st) {
    // Whole milliseconds since 1970. The nanosecond part is cut, not rounded: 5 s and 1,999,999 ns
    // give 5001.
    return (int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Fills all but the name, which the caller sets. Folders get size 0 so that both platforms report
// the same, whatever the file system says about a folder's own size.
static void fill_entry(const struct stat& st, plat_dir_entry* out) {
    out->is_dir = S_ISDIR(st.st_mode);
    out->size = out->is_dir ? 0 : (uint64_t)st.st_size;
    out->mtime_ms = stat_mtime_ms(st);
}

// Reads until end of file, so files that report no size (/proc) work too.
int plat_read_file(const char* path, std::string* out) {
    // The text is gathered in a local string and moved to the caller's only after a clean end of
    // file, so a failed read leaves *out as it was.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // EINTR means a signal arrived before any byte was read. It must be tested before the
        // general error below, or a harmless signal would fail the read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        data.append(buf, (size_t)n);
    }
    close(fd);
    *out = std::move(data);
    return 0;
}

// Truncates the file in place, so a failure part way leaves it short. A caller that must keep the
// old content writes to another name and then calls plat_replace_file.
int plat_write_file(const char* path, const void* data, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const char* p = (const char*)data;
    while (len > 0) {
        // write() may take fewer bytes than offered, so the pointer and the remaining length move
        // on by what was accepted.
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    // write() only hands the data to the kernel; fsync waits for the device and brings out late
    // write errors. The result of close() counts too, for the same reason.
    if (fsync(fd) != 0) {
        close(fd);
        return -1;
    }
    return close(fd) == 0 ? 0 : -1;
}

// An old file is removed first, so no other user can hold it open from before.
int plat_write_file_private(const char* path, const void* data, size_t len) {
    // The result is ignored because the file may not exist. If something is still there
    // afterwards, O_EXCL makes the open below fail instead of writing into it.
    unlink(path);
    // The 0600 mode is given at creation, so there is no moment at which other users could open
    // the file, as there would be with a later chmod.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const char* p = (const char*)data;
    bool ok = true;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        len -= (size_t)n;
    }
    // The first failure is remembered and the descriptor is still closed; success needs write,
    // fsync and close to have all worked.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    return ok ? 0 : -1;
}

// Creates each missing folder from the top down and succeeds if the whole path is a folder at the
// end, so calling it again does no harm.
int plat_make_dirs(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return -1;
    // Each prefix that ends before a slash, or at the end of the string, is created in turn.
    // Starting at 1 skips a leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    }
    // EEXIST is also the answer when a plain file has the name, so the last part is checked to be
    // a folder.
    return plat_is_dir(p.c_str()) ? 0 : -1;
}

// Replaces the content of *out once the folder is open; if opening fails the list is left alone.
// The entries come in directory order, not sorted.
int plat_list_dir(const char* path, std::vector<plat_dir_entry>* out) {
    DIR* d = opendir(path);
    if (!d) return -1;
    out->clear();
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        plat_dir_entry entry{e->d_name, false, 0, 0};
        struct stat st;
        // The first call follows a symbolic link and describes its target; the second describes
        // the link itself when the target is gone. If both fail, the entry keeps its name with
        // zero size and time.
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            fill_entry(st, &entry);
        out->push_back(std::move(entry));
    }
    closedir(d);
    return 0;
}

// unlink() removes names of files and symbolic links, not folders; for a link the target stays.
int plat_remove_file(const char* path) { return unlink(path) == 0 ? 0 : -1; }

// rename() replaces atomically; the folder is then synced so the new name
// survives a crash (best effort).
int plat_replace_file(const char* from, const char* to) {
    // Both names must be on the same file system, since rename() does not copy data across.
    if (rename(from, to) != 0) return -1;
    std::string dir = plat_dirname(to);
    // A bare file name has no folder part, so the current folder is synced instead. Failures here
    // do not change the result, because the rename has already taken effect.
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return 0;
}

// Device and inode together identify a file, so hard links and symbolic links to one file compare
// equal. A path that cannot be examined makes the answer false.
bool plat_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Returns 0 when this call made the file, 1 when the name was already taken and -1 on any other
// error. O_EXCL makes the test and the creation one step, so of several callers just one gets 0.
int plat_create_new_file(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? 1 : -1;
    close(fd);
    return 0;
}

int plat_make_temp_dir(const char* prefix, std::string* out) {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs the six X at the very end and
    // overwrites them in the string, so t holds the final path afterwards.
    std::string t = plat_join(base && base[0] ? base : "/tmp", std::string(prefix) + "XXXXXX");
    if (!mkdtemp(&t[0])) return -1;
    *out = std::move(t);
    return 0;
}

// Follows symbolic links, so a link whose target is missing counts as not existing.
bool plat_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

bool plat_is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int plat_file_info(const char* path, plat_dir_entry* out) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    // Only the path was given, so the name is cleared rather than left over from an earlier use of
    // the entry.
    out->name.clear();
    fill_entry(st, out);
    return 0;
}

int plat_real_path(const char* path, std::string* out) {
    // With a null buffer realpath() allocates the result, which is why it is freed here. Each part
    // of the path must exist, or the call fails.
    char* r = realpath(path, nullptr);
    if (!r) return -1;
    *out = r;
    free(r);
    return 0;
}

// Folders get 0700: a folder without the x bit cannot be entered.
int plat_set_private(const char* path) { return chmod(path, plat_is_dir(path) ? 0700 : 0600) == 0 ? 0 : -1; }

// ---- environment ----------------------------------------------------------

bool plat_getenv(const char* name, std::string* out) {
    // The pointer belongs to the environment and may go stale when the variable is changed, so the
    // text is copied out. An empty value still returns true.
    const char* v = getenv(name);
    if (!v) return false;
    *out = v;
    return true;
}

// A null value removes the variable, while an empty string sets it to empty.
int plat_setenv(const char* name, const char* value) {
    if (!value) return unsetenv(name) == 0 ? 0 : -1;
    return setenv(name, value, 1) == 0 ? 0 : -1;
}

// errno is overwritten by later calls, so read this right after the failure.
unsigned long plat_last_error() { return (unsigned long)errno; }

// ---- time -----------------------------------------------------------------

uint64_t plat_perf_counter() {
    // Nanoseconds on a clock that is not moved by changes of the system time. Only differences
    // mean anything, and dividing by plat_perf_frequency() gives seconds.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t plat_perf_frequency() { return 1000000000u; }

namespace {

// Which counter plat_fast_counter reads and how many of its ticks make a second. Both are settled
// together so that readings and frequency stay in the same unit.
struct fast_clock {
    bool tsc;
    uint64_t frequency;
};

#if defined(__x86_64__) && defined(__linux__)
// A counter reading and the clock's at the same moment (within 2 us), or false.
bool tsc_pair(uint64_t* tsc, uint64_t* ns) {
    // The clock reading is bracketed by two counter readings. A wide bracket means the thread was
    // interrupted in between, so the pair is dropped and another is tried, up to 16 times.
    for (int i = 0; i < 16; i++) {
        uint64_t a = __rdtsc(), t = plat_perf_counter(), b = __rdtsc();
        if (b - a < 2000 * 10) {  // 2 us at up to 10 GHz
            *tsc = a + (b - a) / 2;
            *ns = t;
            return true;
        }
    }
    return false;
}

// Measures the processor's counter against the monotonic clock. Whatever goes wrong, it falls back
// to the ordinary clock and its frequency.
fast_clock measure_fast_clock() {
    std::string source;
    // The counter is used only when the kernel itself keeps time by it, which shows that the
    // kernel found it steady enough. Only the first three characters are compared, as the file
    // ends in a line break.
    if (plat_read_file("/sys/devices/system/clocksource/clocksource0/current_clocksource", &source) != 0 ||
        source.compare(0, 3, "tsc") != 0)
        return {false, plat_perf_frequency()};
    uint64_t c0, t0, c1, t1;
    if (!tsc_pair(&c0, &t0)) return {false, plat_perf_frequency()};
    // Spins for 2 ms so that the small error in each pair hardly matters over the distance.
    while (plat_perf_counter() - t0 < 2000000) {}
    if (!tsc_pair(&c1, &t1) || c1 <= c0) return {false, plat_perf_frequency()};
    // Ticks per nanosecond times 1e9: 6,000,000 ticks in 2,000,000 ns give 3e9, or 3 GHz. Results
    // outside 100 MHz to 10 GHz are taken as a bad measurement.
    double hz = (double)(c1 - c0) * 1e9 / (double)(t1 - t0);
    if (hz < 1e8 || hz > 1e10) return {false, plat_perf_frequency()};
    return {true, (uint64_t)hz};
}
#else
fast_clock measure_fast_clock() { return {false, plat_perf_frequency()}; }
#endif

const fast_clock& fast_clock_info() {
    // Measured once, on first use; C++ makes other threads wait for it. The first caller therefore
    // pays for the 2 ms spin.
    static const fast_clock c = measure_fast_clock();
    return c;
}

}  // namespace

uint64_t plat_fast_counter() {
#if defined(__x86_64__) && defined(__linux__)
    // Uses the same cached choice as plat_fast_frequency, so a caller can divide one by the other.
    // Do not mix these readings with plat_perf_counter, whose unit may differ.
    if (fast_clock_info().tsc) return __rdtsc();
#endif
    return plat_perf_counter();
}

uint64_t plat_fast_frequency() { return fast_clock_info().frequency; }

uint64_t plat_tick_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void plat_sleep_ms(uint32_t ms) {
    // Splits the time because tv_nsec must stay below one second: 2500 ms become 2 s and
    // 500,000,000 ns.
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    // When a signal interrupts it, nanosleep writes the time left into its second argument, so
    // passing ts twice goes on with the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

void plat_local_time(plat_time* out) {
    struct timespec ts;
    // One clock reading supplies both the calendar fields and the milliseconds, so they cannot
    // disagree at the turn of a second.
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    // The _r form fills the caller's struct, where localtime() would share one static buffer
    // between threads.
    localtime_r(&ts.tv_sec, &tm);
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->ms = (int)(ts.tv_nsec / 1000000);
}

// ---- threads and locks ----------------------------------------------------

struct plat_thread {
    pthread_t handle;
    plat_thread_fn fn;
    void* arg;
    char name[16];  // the kernel keeps 15 bytes
    int priority;
    std::atomic<int> state;  // 0 running, 1 finished, 2 given up by a timed join (the thread frees it)
};

// Names and prioritises the new thread from inside, then runs its function.
static void* thread_main(void* p) {
    plat_thread* t = (plat_thread*)p;
    if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
    if (t->priority != PLAT_PRIO_NORMAL)  // per-thread nice; raising may be refused
        setpriority(PRIO_PROCESS, (id_t)gettid(), t->priority > 0 ? -5 : 5);
    t->fn(t->arg);
    // If a timed join stored 2 first, no one else will free t. Otherwise the 1 stored here leaves
    // t to the joiner, and t must not be touched after that.
    if (t->state.exchange(1) == 2) delete t;
    return nullptr;
}

plat_thread* plat_thread_start(const char* name, plat_thread_fn fn, void* arg, int priority) {
    // The braces zero the struct, so state starts at 0 and an absent name stays empty, which
    // thread_main then skips.
    plat_thread* t = new plat_thread{};
    t->fn = fn;
    t->arg = arg;
    t->priority = priority;
    if (name) {
        size_t n = strlen(name);
        // Names longer than the kernel's limit would be refused, so they are cut. With 14 ASCII
        // letters and a two-byte character, name[15] is the second half of that character, so n
        // drops to 14.
        if (n > 15) {
            n = 15;
            while (n > 0 && ((unsigned char)name[n] & 0xC0) == 0x80) n--;  // keep UTF-8 whole
        }
        memcpy(t->name, name, n);
        t->name[n] = 0;
    }
    // fn, arg, name and priority are set before this call because the new thread may read them at
    // once.
    if (pthread_create(&t->handle, nullptr, thread_main, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

// Waits without limit and frees t, so t must not be used again. Each started thread needs one
// join, of either kind.
void plat_thread_join(plat_thread* t) {
    if (!t) return;
    pthread_join(t->handle, nullptr);
    delete t;
}

// Waits up to ms and returns 0 if the thread ended in time, else -1. Either way t is used up for
// the caller.
int plat_thread_join_ms(plat_thread* t, uint32_t ms) {
    if (!t) return 0;
    struct timespec end;
    // pthread_timedjoin_np takes an absolute time on the real-time clock, not a duration.
    clock_gettime(CLOCK_REALTIME, &end);
    end.tv_sec += (time_t)(ms / 1000);
    end.tv_nsec += (long)(ms % 1000) * 1000000L;
    // Carries into the seconds: at .8 s past the second, 1500 ms make 1,300,000,000 ns, which
    // becomes one more second and 300,000,000 ns.
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(t->handle, nullptr, &end) == 0) {
        delete t;
        return 0;
    }
    // The handle is copied first, because once 2 is stored the thread may free t at any moment.
    pthread_t h = t->handle;
    if (t->state.exchange(2) == 0) {
        pthread_detach(h);  // the thread frees t when its function returns
        return -1;
    }
    // The thread had stored 1 already, so it will not free t. The join is short, and the answer
    // stays -1 because the time limit had passed.
    pthread_join(h, nullptr);  // it was just finishing
    delete t;
    return -1;
}

uint64_t plat_thread_id() { return (uint64_t)gettid(); }

struct plat_rlock {
    pthread_mutex_t m;
};

plat_rlock* plat_rlock_new() {
    plat_rlock* l = new plat_rlock;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // A recursive mutex lets its owner enter again without blocking; it must leave as many times
    // as it entered before another thread gets in.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&l->m, &a);
    pthread_mutexattr_destroy(&a);
    return l;
}

// Nobody may hold the lock or wait for it when it is freed; null is ignored.
void plat_rlock_free(plat_rlock* l) {
    if (!l) return;
    pthread_mutex_destroy(&l->m);
    delete l;
}

void plat_rlock_enter(plat_rlock* l) { pthread_mutex_lock(&l->m); }
// Does not wait. The thread that already holds the lock succeeds too, and that entry needs its own
// leave.
bool plat_rlock_try(plat_rlock* l) { return pthread_mutex_trylock(&l->m) == 0; }
void plat_rlock_leave(plat_rlock* l) { pthread_mutex_unlock(&l->m); }

// Many readers or one writer. A thread holding the read side must not ask for the write side,
// since it would wait for itself.
struct plat_rwlock {
    pthread_rwlock_t l;
};

plat_rwlock* plat_rwlock_new() {
    plat_rwlock* l = new plat_rwlock;
    pthread_rwlock_init(&l->l, nullptr);
    return l;
}

void plat_rwlock_free(plat_rwlock* l) {
    if (!l) return;
    pthread_rwlock_destroy(&l->l);
    delete l;
}

void plat_rwlock_read(plat_rwlock* l) { pthread_rwlock_rdlock(&l->l); }
// Both kinds of release are the same call here, but Windows has one for each, so callers must
// match read with read_done and write with write_done.
void plat_rwlock_read_done(plat_rwlock* l) { pthread_rwlock_unlock(&l->l); }
void plat_rwlock_write(plat_rwlock* l) { pthread_rwlock_wrlock(&l->l); }
void plat_rwlock_write_done(plat_rwlock* l) { pthread_rwlock_unlock(&l->l); }

void plat_cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    // Tells the processor that this is a wait loop, which saves power and leaves more to a sibling
    // hardware thread. It does not give up the time slice.
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Exchange to take the flag; spin on plain reads so waiters do not bounce
// the cache line.
void plat_spin_lock(plat_spin* s) {
    // Acquire pairs with the release in plat_spin_unlock, so the new owner sees what the last one
    // wrote. The lock is not recursive: taking it twice on one thread spins for ever.
    while (__atomic_exchange_n(&s->flag, 1L, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&s->flag, __ATOMIC_RELAXED) != 0) plat_cpu_pause();
    }
}

void plat_spin_unlock(plat_spin* s) { __atomic_store_n(&s->flag, 0L, __ATOMIC_RELEASE); }

// ---- loopback TCP ---------------------------------------------------------

int plat_net_init() { return 0; }

int plat_net_error() { return errno; }

static sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Port and address both go in network byte order. Using the loopback address keeps a listener
    // out of reach of other machines.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the system choose a free port; getsockname then reads it back into a, and
// *bound_port receives it.
plat_socket plat_tcp_listen(uint16_t port, uint16_t* bound_port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return PLAT_NO_SOCKET;
    int one = 1;
    // Allows a restart to bind the port while old connections on it are still in the TIME_WAIT
    // state.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_addr(port);
    socklen_t alen = sizeof a;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0 || getsockname(s, (sockaddr*)&a, &alen) != 0) {
        // close() may change errno, so the real cause is kept for plat_net_error.
        int e = errno;
        close(s);
        errno = e;
        return PLAT_NO_SOCKET;
    }
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return s;
}

plat_socket plat_tcp_accept(plat_socket listener) {
    for (;;) {
        // The accepted socket does not inherit close-on-exec, so it is asked for here. On a
        // non-blocking listener with nobody waiting, the result is PLAT_NO_SOCKET with a
        // would-block errno.
        int s = accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return s;
        if (errno != EINTR) return PLAT_NO_SOCKET;
    }
}

plat_socket plat_tcp_connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return PLAT_NO_SOCKET;
    sockaddr_in a = loopback_addr(port);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return PLAT_NO_SOCKET;
    }
    return s;
}

int plat_socket_nonblocking(plat_socket s) {
    // The current flags are read first so that O_NONBLOCK is added without dropping the others.
    int fl = fcntl((int)s, F_GETFL);
    if (fl < 0) return -1;
    return fcntl((int)s, F_SETFL, fl | O_NONBLOCK) == 0 ? 0 : -1;
}

// Turns off the gathering of small writes, so short messages leave without waiting for an earlier
// acknowledgement.
int plat_socket_nodelay(plat_socket s) {
    int one = 1;
    return setsockopt((int)s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

bool plat_socket_peer_loopback(plat_socket s) {
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    // False as well when the socket is not connected or the peer is not IPv4.
    if (getpeername((int)s, (sockaddr*)&a, &alen) != 0 || a.sin_family != AF_INET) return false;
    return a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Returns the bytes accepted, which may be fewer than len; the caller sends the rest later.
long plat_send(plat_socket s, const void* data, size_t len) {
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the process.
        ssize_t n = send((int)s, data, len, MSG_NOSIGNAL);
        if (n >= 0) return (long)n;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_NET_WOULD_BLOCK : PLAT_NET_ERROR;
    }
}

long plat_recv(plat_socket s, void* data, size_t len) {
    for (;;) {
        ssize_t n = recv((int)s, data, len, 0);
        if (n > 0) return (long)n;
        // Zero bytes mean the peer has finished sending. Ask for at least one byte, since an empty
        // request would look the same.
        if (n == 0) return PLAT_NET_CLOSED;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? PLAT_NET_WOULD_BLOCK : PLAT_NET_ERROR;
    }
}

void plat_socket_close(plat_socket s) {
    if (s != PLAT_NO_SOCKET) close((int)s);
}

// A hang-up or error marks the socket ready for whatever it waits for, so
// the next send/recv reports it.
int plat_poll(plat_pollfd* fds, size_t count, int timeout_ms) {
    // Works on a translated copy and writes only got back, so the caller can use the same array
    // again.
    std::vector<pollfd> p(count);
    for (size_t i = 0; i < count; i++) {
        p[i].fd = (int)fds[i].s;
        p[i].events =
            (short)(((fds[i].want & PLAT_POLL_IN) ? POLLIN : 0) | ((fds[i].want & PLAT_POLL_OUT) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int rc;
    do rc = poll(p.data(), (nfds_t)count, timeout_ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    int ready = 0;
    for (size_t i = 0; i < count; i++) {
        int got = 0;
        if (p[i].revents & POLLIN) got |= PLAT_POLL_IN;
        if (p[i].revents & POLLOUT) got |= PLAT_POLL_OUT;
        // A socket that waits for nothing gets 0 here even after a hang-up, and is not counted as
        // ready.
        if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) got |= fds[i].want;
        fds[i].got = got;
        if (got) ready++;
    }
    return ready;
}

// ---- random, memory, modules, windows -------------------------------------

int plat_random_bytes(void* out, size_t len) {
    char* p = (char*)out;
    while (len > 0) {
        // May return fewer bytes than asked, hence the loop. After -1 the buffer may be partly
        // filled and must not be used.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// One line of /proc/self/maps per mapping; an address between mappings
// lies in a free gap (nothing committed).
int plat_query_region(const void* addr, plat_region* out) {
    std::string maps;
    if (plat_read_file("/proc/self/maps", &maps) != 0) return -1;
    // The lines are sorted by address, so gap_start, the end of the last mapping passed, is where
    // the current gap begins.
    uintptr_t a = (uintptr_t)addr, gap_start = 0;
    size_t pos = 0;
    while (pos < maps.size()) {
        size_t eol = maps.find('\n', pos);
        if (eol == std::string::npos) eol = maps.size();
        std::string line = maps.substr(pos, eol - pos);
        pos = eol + 1;
        unsigned long lo, hi;
        char perms[5] = {0};
        if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        // With mappings 1000-3000 and 5000-6000 (hex), address 4000 passes the first and lies
        // below the second, so the gap is 3000 with size 2000.
        if (a < lo) {
            *out = plat_region{gap_start, (size_t)(lo - gap_start), false, false, false};
            return 0;
        }
        if (a < hi) {
            // The end address is exclusive. A mapping with no access rights at all is reported as
            // a guard region.
            bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
            *out = plat_region{(uintptr_t)lo, (size_t)(hi - lo), true, r, !r && !w && !x};
            return 0;
        }
        gap_start = hi;
    }
    *out = plat_region{gap_start, (size_t)(UINTPTR_MAX - gap_start), false, false, false};
    return 0;
}

static std::string self_exe_path() {
    char buf[PATH_MAX];
    // readlink() does not end the text with a zero byte, so the string is built from the returned
    // length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, (size_t)n);
}

struct module_search {
    const char* name;
    bool found;
};

// The main program has an empty name in the list; its path comes from /proc.
static int module_cb(struct dl_phdr_info* info, size_t, void* p) {
    module_search* m = (module_search*)p;
    std::string path = (info->dlpi_name && info->dlpi_name[0]) ? info->dlpi_name : self_exe_path();
    // Compares the whole file name with case, without its folder. Returning 1 stops the walk at
    // the first match.
    if (!path.empty() && plat_basename(path) == m->name) {
        m->found = true;
        return 1;
    }
    return 0;
}

bool plat_module_loaded(const char* file_name) {
    module_search m{file_name, false};
    dl_iterate_phdr(module_cb, &m);
    return m.found;
}

plat_lib* plat_lib_open(const char* path, std::string* error) {
    // RTLD_NOW resolves the symbols at once, so a missing function fails here and not at its first
    // call. RTLD_LOCAL keeps the library's names from being used by libraries loaded later.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        const char* e = dlerror();
        *error = e ? e : "cannot load library";
    }
    return (plat_lib*)h;
}

void* plat_lib_symbol(plat_lib* lib, const char* name) { return lib ? dlsym((void*)lib, name) : nullptr; }

void plat_lib_close(plat_lib* lib) {
    if (lib) dlclose((void*)lib);
}

// dladdr names the main program by argv[0] at best; take /proc's path for it.
std::string plat_self_path(const void* address_in_module) {
    Dl_info info;
    struct link_map* map = nullptr;
    // The link map tells the main program apart, because its name there is empty.
    if (!dladdr1(address_in_module, &info, (void**)&map, RTLD_DL_LINKMAP)) return std::string();
    if (!map || !map->l_name || !map->l_name[0]) return self_exe_path();
    return info.dli_fname ? info.dli_fname : std::string();
}

// The stand-in window: its class, hidden flag and close callback, under one lock.
static struct {
    std::mutex lock;
    std::string cls;  // empty: none open
    bool hidden = false;
    void (*on_close)() = nullptr;
} g_window;

int plat_own_windows(const char* window_class, int close) {
    void (*on_close)() = nullptr;
    {
        // The lock covers only the lookup. The callback runs after it is released, so it may
        // itself call plat_window_close, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(g_window.lock);
        if (g_window.cls.empty() || !window_class || strcasecmp(window_class, g_window.cls.c_str()) != 0) return 0;
        if (!close) g_window.hidden = true;
        else on_close = g_window.on_close;
    }
    if (on_close) on_close();
    return 1;
}

// The executable's list when it exports one, else this module's own.
static int walk_windows(const char* window_class, int close) {
    typedef int (*walk_fn)(const char*, int);
    // Looked up on each call. The exported function must not call plat_hide_windows or
    // plat_close_windows itself, as that would lead straight back here.
    walk_fn fn = (walk_fn)dlsym(RTLD_DEFAULT, "qv_process_windows");
    return (fn ? fn : plat_own_windows)(window_class, close);
}

int plat_hide_windows(const char* window_class) { return walk_windows(window_class, 0); }
int plat_close_windows(const char* window_class) { return walk_windows(window_class, 1); }

int plat_window_open(const char* window_class, void (*on_close)()) {
    std::lock_guard<std::mutex> g(g_window.lock);
    // One window at a time. An empty class is refused because an empty cls stands for no window.
    if (!window_class || !*window_class || !g_window.cls.empty()) return -1;
    g_window.cls = window_class;
    g_window.hidden = false;
    g_window.on_close = on_close;
    return 0;
}

bool plat_window_visible() {
    std::lock_guard<std::mutex> g(g_window.lock);
    return !g_window.cls.empty() && !g_window.hidden;
}

void plat_window_close() {
    std::lock_guard<std::mutex> g(g_window.lock);
    // The hidden flag may stay as it is: plat_window_visible checks cls first, and
    // plat_window_open resets the flag.
    g_window.cls.clear();
    g_window.on_close = nullptr;
}

int plat_set_unthrottled() { return 0; }

// ---- folder watching ---------------------------------------------------------------
// inotify watches one folder each: every folder below is added, and new ones as they
// appear.

#include <sys/inotify.h>

#include <map>

struct plat_watch {
    int fd;
    std::string root;
    std::map<int, std::string> dirs;  // watch descriptor -> folder relative to root ("" for root)
};

// rel uses '/' between its parts and is empty for the root. A folder that cannot be watched is
// skipped with all below it.
static void watch_add_tree(plat_watch* w, const std::string& rel) {
    std::string path = rel.empty() ? w->root : w->root + "/" + rel;
    // The watch is added before the folder is listed, so a subfolder made in between is seen by
    // the listing, by an event or by both. Adding one twice returns the same descriptor and just
    // stores the path again.
    int wd = inotify_add_watch(w->fd, path.c_str(),
                               IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_ONLYDIR);
    if (wd < 0) return;
    w->dirs[wd] = rel;
    std::vector<plat_dir_entry> entries;
    if (plat_list_dir(path.c_str(), &entries) != 0) return;
    for (const plat_dir_entry& e : entries)
        if (e.is_dir) watch_add_tree(w, rel.empty() ? e.name : rel + "/" + e.name);
}

plat_watch* plat_watch_open(const char* dir) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    plat_watch* w = new plat_watch{fd, dir, {}};
    watch_add_tree(w, "");
    // The root is added first, so an empty map means that the root itself could not be watched.
    if (w->dirs.empty()) {
        plat_watch_close(w);
        return nullptr;
    }
    return w;
}

// Takes whatever events are waiting and returns without blocking. Paths are appended to *changed,
// and one file may appear several times.
int plat_watch_poll(plat_watch* w, std::vector<std::string>* changed) {
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(w->fd, buf, sizeof buf);
        // EAGAIN means the queue is empty, which is the normal way out. After EINTR the events
        // stay queued for the next poll.
        if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
        if (n == 0) return 0;
        for (char* p = buf; p < buf + n;) {
            const struct inotify_event* e = (const struct inotify_event*)p;
            // Each event is a header followed by len bytes of padded name. Moving on before the
            // checks lets every continue go to the next event.
            p += sizeof(struct inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                changed->push_back("");  // lost events: everything may have changed
                continue;
            }
            auto it = w->dirs.find(e->wd);
            // An event without a name concerns the watched folder itself, and a descriptor missing
            // from the map has no path to report.
            if (it == w->dirs.end() || e->len == 0) continue;
            std::string rel = it->second.empty() ? std::string(e->name) : it->second + "/" + e->name;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && (e->mask & IN_ISDIR)) watch_add_tree(w, rel);
            changed->push_back(rel);
        }
    }
}

void plat_watch_close(plat_watch* w) {
    if (!w) return;
    // Closing the inotify descriptor drops its watches with it.
    close(w->fd);
    delete w;
}
