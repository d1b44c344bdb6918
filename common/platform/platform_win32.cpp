// platform_win32.cpp - the platform layer on Windows: UTF-16 file calls,
// environment, clocks, threads, Winsock, memory, modules and windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Must stand before winsock2.h, which fixes the size of fd_set when it is read. plat_poll refuses
// more sockets than this.
#define FD_SETSIZE 1024  // Winsock's fd_set is a list; 64 by default
#include <atomic>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include "platform/platform.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#ifndef STATUS_SUCCESS
// Given here only when the headers have not; plat_random_bytes compares against it.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

// ---- UTF-8 / UTF-16 -------------------------------------------------------

std::wstring plat_widen(const char* utf8) {
    // Null and empty both give an empty string, so a null path reaches the system as an empty one
    // and the call there fails.
    if (!utf8 || !*utf8) return std::wstring();
    // The first call only counts. A length of -1 means up to and including the ending zero, so
    // "abc" gives 4; the string is made that long, filled and then cut to 3.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    w.resize((size_t)n - 1);
    return w;
}

// The way back, with the same count, fill and cut. The text is read up to its first zero
// character.
std::string plat_narrow(const wchar_t* utf16) {
    if (!utf16 || !*utf16) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16, -1, &s[0], n, nullptr, nullptr);
    s.resize((size_t)n - 1);
    return s;
}

// Text of a system error code, without the trailing line break.
static std::string error_text(DWORD code) {
    // The system allocates the text, so it must go back through LocalFree. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as there are no arguments to fill them.
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, (LPWSTR)&buf, 0, nullptr);
    std::string s = n && buf ? plat_narrow(buf) : std::string();
    if (buf) LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // A code without a text still gives something to show: 1234 would read "error 1234".
    if (s.empty()) s = "error " + std::to_string((unsigned long)code);
    return s;
}

// ---- files and folders ----------------------------------------------------

static int64_t filetime_ms(const FILETIME& ft) {
    // The two halves are joined by hand because a FILETIME need not be aligned like a 64-bit
    // integer. A value of 116444736000000000 divides to 11644473600000 and gives 0, the start of
    // 1970.
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (int64_t)(t / 10000) - 11644473600000LL;  // 100 ns since 1601 -> ms since 1970
}

int plat_read_file(const char* path, std::string* out) {
    // Sharing all three kinds of access lets others go on writing, renaming or deleting the file
    // while it is read.
    HANDLE h =
        CreateFileW(plat_widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            CloseHandle(h);
            return -1;
        }
        // Success with zero bytes is the end of the file. *out is set only after that, so a
        // failure leaves it unchanged.
        if (n == 0) break;
        data.append(buf, n);
    }
    CloseHandle(h);
    *out = std::move(data);
    return 0;
}

// Created afresh and not shared while it is written.
int plat_write_file(const char* path, const void* data, size_t len) {
    HANDLE h =
        CreateFileW(plat_widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    const char* p = (const char*)data;
    bool ok = true;
    while (ok && len > 0) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
        // GiB take three rounds.
        DWORD chunk = len > 0x40000000u ? 0x40000000u : (DWORD)len, n = 0;
        ok = WriteFile(h, p, chunk, &n, nullptr) && n > 0;
        p += n;
        len -= n;
    }
    // Flushes to the device before success is reported. The handle is closed in any case, and a
    // failed close counts as a failure.
    ok = ok && FlushFileBuffers(h);
    if (!CloseHandle(h)) ok = false;
    return ok ? 0 : -1;
}

// Creates each folder along the path, after the root ("C:\", "\\server\share\").
int plat_make_dirs(const char* path) {
    std::wstring p = plat_widen(path);
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    while (p.size() > 1 && p.back() == L'\\' && p[p.size() - 2] != L':') p.pop_back();
    if (p.empty()) return -1;
    size_t start = 0;
    // start marks the end of the part that cannot be created. In "C:\a\b" it is 2, so the loop
    // makes "C:\", hmm.
    if (p.size() >= 2 && p[1] == L':') {
        start = 2;
    } else if (p.rfind(L"\\\\", 0) == 0) {
        // For "\\srv\share\x" the slash after srv is at 5 and the one after share at 11, so
        // creation begins with x. With no folder after the share, start is the full length and the
        // loop does not run.
        size_t server = p.find(L'\\', 2);
        start = server == std::wstring::npos ? p.size() : p.find(L'\\', server + 1);
        if (start == std::wstring::npos) start = p.size();
    }
    for (size_t i = start + 1; i <= p.size(); i++) {
        if (i < p.size() && p[i] != L'\\') continue;
        std::wstring part = p.substr(0, i);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED)  // a drive root answers access denied
            return -1;
    }
    // Errors let through in the loop are settled here: the full path must now be a folder.
    DWORD a = GetFileAttributesW(p.c_str());
    return (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) ? 0 : -1;
}

int plat_list_dir(const char* path, std::vector<plat_dir_entry>* out) {
    std::wstring pattern = plat_widen(path);
    // The search needs a pattern, not a folder name: "C:\a" becomes "C:\a\*". A slash already at
    // the end is not doubled.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // The list is cleared only after the search has opened, so a failure leaves it as it was.
    out->clear();
    do {
        if (!wcscmp(fd.cFileName, L".") || !wcscmp(fd.cFileName, L"..")) continue;
        plat_dir_entry e;
        e.name = plat_narrow(fd.cFileName);
        e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The size comes in two 32-bit halves; the high one must be widened before the shift, or
        // its bits would be lost.
        e.size = e.is_dir ? 0 : (((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow);
        e.mtime_ms = filetime_ms(fd.ftLastWriteTime);
        out->push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return 0;
}

// Deletes files only; a folder makes DeleteFileW fail.
int plat_remove_file(const char* path) { return DeleteFileW(plat_widen(path).c_str()) ? 0 : -1; }

// WRITE_THROUGH returns only after the move has reached the disk. As copying is not allowed by the
// flags, both names must be on the same volume.
int plat_replace_file(const char* from, const char* to) {
    return MoveFileExW(plat_widen(from).c_str(), plat_widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : -1;
}

// The volume serial number and file index of an open handle; no access rights are
// needed, folders open with backup semantics.
static bool file_id(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileW(plat_widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
}

// A file index is unique only within its volume, so the serial number must match as well. If
// either path cannot be opened the answer is false.
bool plat_same_file(const char* a, const char* b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return file_id(a, &ia) && file_id(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// CREATE_NEW tests and creates in one step. The result is 0 for a new file, 1 when the name was
// taken and -1 otherwise, as on POSIX.
int plat_create_new_file(const char* path) {
    HANDLE h =
        CreateFileW(plat_widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? 1 : -1;
    CloseHandle(h);
    return 0;
}

int plat_make_temp_dir(const char* prefix, std::string* out) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // A result above MAX_PATH is the size that would have been needed, not a length written.
    if (n == 0 || n > MAX_PATH) return -1;
    static const char hex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; attempt++) {
        // Six random bytes give twelve hex digits, high half first: 0x3f adds '3' and then 'f'.
        uint8_t r[6];
        if (plat_random_bytes(r, sizeof r) != 0) return -1;
        std::string name = prefix;
        for (uint8_t b : r) {
            name += hex[b >> 4];
            name += hex[b & 15];
        }
        std::string path = plat_join(plat_narrow(base), name);
        if (CreateDirectoryW(plat_widen(path.c_str()).c_str(), nullptr)) {
            *out = std::move(path);
            return 0;
        }
        // Only a name that is already taken is worth another try; any other error would come back
        // each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
    return -1;
}

bool plat_file_exists(const char* path) {
    return GetFileAttributesW(plat_widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool plat_is_dir(const char* path) {
    DWORD a = GetFileAttributesW(plat_widen(path).c_str());
    // The invalid value has all bits set, so it must be ruled out before the folder bit is tested.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The final path of the file or folder: symbolic links and junctions followed.
int plat_real_path(const char* path, std::string* out) {
    HANDLE h = CreateFileW(plat_widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // Room for the longest path Windows supports. A result as large as the buffer means the path
    // did not fit, and it is refused.
    std::vector<wchar_t> buf(32768);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), (DWORD)buf.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return -1;
    std::wstring w(buf.data(), n);
    // The longer prefix is tested first because it also begins with the shorter one.
    // "\\?\UNC\srv\share" becomes "\\srv\share", and "\\?\C:\a" becomes "C:\a".
    if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0) w = L"\\\\" + w.substr(8);
    else if (w.compare(0, 4, L"\\\\?\\") == 0) w = w.substr(4);
    *out = plat_narrow(w.c_str());
    return 0;
}

int plat_file_info(const char* path, plat_dir_entry* out) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    // Reads the attributes, size and time in one call without opening the file.
    if (!GetFileAttributesExW(plat_widen(path).c_str(), GetFileExInfoStandard, &d)) return -1;
    out->name.clear();
    out->is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out->size = out->is_dir ? 0 : (((uint64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow);
    out->mtime_ms = filetime_ms(d.ftLastWriteTime);
    return 0;
}

// Changes nothing: access here comes from the folder's inherited permissions, not from mode bits.
int plat_set_private(const char*) { return 0; }

// The user's profile folders carry owner-only access already; the file inherits it.
int plat_write_file_private(const char* path, const void* data, size_t len) { return plat_write_file(path, data, len); }

// ---- environment ----------------------------------------------------------

// An empty value and an unset variable both return 0; the error code tells.
bool plat_getenv(const char* name, std::string* out) {
    std::wstring wname = plat_widen(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        // A successful call need not reset the error code, so it is cleared first; otherwise an
        // old "not found" could turn an empty value into an unset one.
        SetLastError(0);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), &buf[0], (DWORD)buf.size());
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            out->clear();
            return true;
        }
        // On success n leaves out the ending zero; when the buffer is too small, n includes it. A
        // value of 300 characters returns 301 first, then 300 in the resized buffer. The loop also
        // covers a value that grows in between.
        if (n < buf.size()) {
            buf.resize(n);
            *out = plat_narrow(buf.c_str());
            return true;
        }
        buf.resize(n);
    }
}

// The system environment and the C runtime's copy (getenv) change together.
int plat_setenv(const char* name, const char* value) {
    // An equals sign would end the name early in the runtime's "name=value" form, so such names
    // are refused.
    if (!name || !*name || strchr(name, '=')) return -1;
    std::wstring wname = plat_widen(name);
    std::wstring wvalue = value ? plat_widen(value) : std::wstring();
    // A null value removes the variable, while an empty string is kept as a set but empty one.
    if (!SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr)) return -1;
    if (_wputenv_s(wname.c_str(), wvalue.c_str()) != 0) return -1;
    // An empty value unsets the runtime's copy; keep the system's empty value.
    if (value && !*value) SetEnvironmentVariableW(wname.c_str(), L"");
    return 0;
}

// Later system calls may overwrite the code, so read it right after the failure.
unsigned long plat_last_error() { return GetLastError(); }

// ---- time -----------------------------------------------------------------

uint64_t plat_perf_counter() {
    // Ticks of a steady counter whose unit is given by plat_perf_frequency; it need not be
    // nanoseconds as on POSIX.
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    return (uint64_t)v.QuadPart;
}

uint64_t plat_perf_frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (uint64_t)f.QuadPart;
}

// QueryPerformanceCounter is already the cheap counter.
uint64_t plat_fast_counter() { return plat_perf_counter(); }
uint64_t plat_fast_frequency() { return plat_perf_frequency(); }

// Milliseconds since the system started. The 64-bit form does not wrap after 49.7 days as the
// 32-bit one does, but it moves in steps of several milliseconds.
uint64_t plat_tick_ms() { return GetTickCount64(); }

void plat_sleep_ms(uint32_t ms) { Sleep(ms); }

void plat_local_time(plat_time* out) {
    SYSTEMTIME st;
    // One call returns all the fields, so the date, time and milliseconds belong together.
    GetLocalTime(&st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->ms = st.wMilliseconds;
}

// ---- threads and locks ----------------------------------------------------

struct plat_thread {
    HANDLE handle;
    plat_thread_fn fn;
    void* arg;
    std::atomic<int> state;  // 0 running, 1 finished, 2 given up by a timed join (the thread frees it)
};

static DWORD WINAPI thread_main(LPVOID p) {
    plat_thread* t = (plat_thread*)p;
    t->fn(t->arg);
    // Finding 2 means the joiner has given up, so the thread frees the block. Otherwise it belongs
    // to the joiner, and the thread must not touch it again.
    if (t->state.exchange(1) == 2) delete t;
    return 0;
}

typedef HRESULT(WINAPI* set_thread_description_fn)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; looked up once.
static void name_thread(HANDLE h, const char* name) {
    static set_thread_description_fn fn =
        (set_thread_description_fn)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription");
    // On systems without the function the thread simply stays unnamed.
    if (fn && name && *name) fn(h, plat_widen(name).c_str());
}

plat_thread* plat_thread_start(const char* name, plat_thread_fn fn, void* arg, int priority) {
    plat_thread* t = new plat_thread{nullptr, fn, arg, {0}};
    // Started suspended, so the handle is stored and the name and priority are in place before fn
    // runs its first instruction.
    t->handle = CreateThread(nullptr, 0, thread_main, t, CREATE_SUSPENDED, nullptr);
    if (!t->handle) {
        delete t;
        return nullptr;
    }
    name_thread(t->handle, name);
    if (priority != PLAT_PRIO_NORMAL)
        SetThreadPriority(t->handle, priority > 0 ? THREAD_PRIORITY_ABOVE_NORMAL : THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(t->handle);
    return t;
}

// Waits without limit, then frees both the handle and the block, so t must not be used again.
void plat_thread_join(plat_thread* t) {
    if (!t) return;
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    delete t;
}

int plat_thread_join_ms(plat_thread* t, uint32_t ms) {
    if (!t) return 0;
    bool done = WaitForSingleObject(t->handle, ms) == WAIT_OBJECT_0;
    if (!done && t->state.exchange(2) == 0) {
        CloseHandle(t->handle);
        return -1;  // the thread frees t when its function returns
    }
    if (!done) WaitForSingleObject(t->handle, INFINITE);  // it was just finishing
    CloseHandle(t->handle);
    delete t;
    // Still -1 if the thread ended just after the limit: the answer says whether it was in time.
    return done ? 0 : -1;
}

uint64_t plat_thread_id() { return GetCurrentThreadId(); }

// A critical section may be entered again by its owner, like the recursive mutex on POSIX, and
// must be left once for each entry.
struct plat_rlock {
    CRITICAL_SECTION cs;
};

plat_rlock* plat_rlock_new() {
    plat_rlock* l = new plat_rlock;
    InitializeCriticalSection(&l->cs);
    return l;
}

void plat_rlock_free(plat_rlock* l) {
    if (!l) return;
    DeleteCriticalSection(&l->cs);
    delete l;
}

void plat_rlock_enter(plat_rlock* l) { EnterCriticalSection(&l->cs); }
// Does not wait; it also succeeds for the thread that already holds the lock.
bool plat_rlock_try(plat_rlock* l) { return TryEnterCriticalSection(&l->cs) != 0; }
void plat_rlock_leave(plat_rlock* l) { LeaveCriticalSection(&l->cs); }

// An SRWLOCK is not recursive. A thread must not take it again in either mode while holding it,
// and a reader cannot turn into a writer.
struct plat_rwlock {
    SRWLOCK l;
};

plat_rwlock* plat_rwlock_new() {
    plat_rwlock* l = new plat_rwlock;
    InitializeSRWLock(&l->l);
    return l;
}

// An SRWLOCK owns no system resources, so freeing the memory is enough; null is fine for delete.
void plat_rwlock_free(plat_rwlock* l) { delete l; }
void plat_rwlock_read(plat_rwlock* l) { AcquireSRWLockShared(&l->l); }
// Shared and exclusive holds have separate release calls, so the one used must match how the lock
// was taken.
void plat_rwlock_read_done(plat_rwlock* l) { ReleaseSRWLockShared(&l->l); }
void plat_rwlock_write(plat_rwlock* l) { AcquireSRWLockExclusive(&l->l); }
void plat_rwlock_write_done(plat_rwlock* l) { ReleaseSRWLockExclusive(&l->l); }

void plat_cpu_pause() { YieldProcessor(); }

// Exchange to take the flag; spin on plain reads so waiters do not bounce
// the cache line.
void plat_spin_lock(plat_spin* s) {
    // The exchange is a full memory barrier, so the new owner sees what the last one wrote. The
    // lock is not recursive.
    while (InterlockedExchange(&s->flag, 1) != 0) {
        while (s->flag != 0) YieldProcessor();
    }
}

// An interlocked store, so that everything written under the lock is visible before the flag reads
// as free.
void plat_spin_unlock(plat_spin* s) { InterlockedExchange(&s->flag, 0); }

// ---- loopback TCP ---------------------------------------------------------

int plat_net_init() {
    // Runs WSAStartup once, even with several threads calling, and keeps the result: a failure is
    // returned to later callers without a new try.
    static int rc = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0 ? 0 : -1;
    }();
    return rc;
}

// Winsock has its own error call, so socket code must not look at errno here.
int plat_net_error() { return WSAGetLastError(); }

static sockaddr_in loopback_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// SO_EXCLUSIVEADDRUSE: on Windows SO_REUSEADDR would let a second socket
// bind the same port and take over its connections.
plat_socket plat_tcp_listen(uint16_t port, uint16_t* bound_port) {
    // No socket call works before WSAStartup, so listening and connecting start it themselves.
    if (plat_net_init() != 0) return PLAT_NO_SOCKET;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char*)&one, sizeof one);
    sockaddr_in a = loopback_addr(port);
    int alen = sizeof a;
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0 || getsockname(s, (sockaddr*)&a, &alen) != 0) {
        // closesocket may replace the error, so the real cause is saved and put back for
        // plat_net_error.
        int e = WSAGetLastError();
        closesocket(s);
        WSASetLastError(e);
        return PLAT_NO_SOCKET;
    }
    // With port 0 the system picks a free one, and getsockname has put it into a.
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return (plat_socket)s;
}

// An accepted socket inherits the listener's non-blocking mode on Windows;
// it is put back to blocking to behave as on POSIX.
plat_socket plat_tcp_accept(plat_socket listener) {
    SOCKET s = accept((SOCKET)listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    return (plat_socket)s;
}

plat_socket plat_tcp_connect(uint16_t port) {
    if (plat_net_init() != 0) return PLAT_NO_SOCKET;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return PLAT_NO_SOCKET;
    sockaddr_in a = loopback_addr(port);
    // Blocks until the connection is made or refused, because the socket is still in its default
    // mode.
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        int e = WSAGetLastError();
        closesocket(s);
        WSASetLastError(e);
        return PLAT_NO_SOCKET;
    }
    return (plat_socket)s;
}

int plat_socket_nonblocking(plat_socket s) {
    u_long on = 1;
    return ioctlsocket((SOCKET)s, FIONBIO, &on) == 0 ? 0 : -1;
}

// Sends small messages at once instead of holding them back to be joined with later ones.
int plat_socket_nodelay(plat_socket s) {
    BOOL one = TRUE;
    return setsockopt((SOCKET)s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one) == 0 ? 0 : -1;
}

bool plat_socket_peer_loopback(plat_socket s) {
    sockaddr_in a{};
    int alen = sizeof a;
    // False as well for a socket without a peer, or one that is not IPv4.
    if (getpeername((SOCKET)s, (sockaddr*)&a, &alen) != 0 || a.sin_family != AF_INET) return false;
    return a.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

long plat_send(plat_socket s, const void* data, size_t len) {
    // Winsock takes an int, so larger lengths are capped. The return value may be less than len,
    // and the caller sends the rest.
    int n = send((SOCKET)s, (const char*)data, len > INT_MAX ? INT_MAX : (int)len, 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? PLAT_NET_WOULD_BLOCK : PLAT_NET_ERROR;
}

long plat_recv(plat_socket s, void* data, size_t len) {
    int n = recv((SOCKET)s, (char*)data, len > INT_MAX ? INT_MAX : (int)len, 0);
    if (n > 0) return n;
    // The peer has finished sending. Ask for at least one byte, so that 0 keeps this meaning.
    if (n == 0) return PLAT_NET_CLOSED;
    return WSAGetLastError() == WSAEWOULDBLOCK ? PLAT_NET_WOULD_BLOCK : PLAT_NET_ERROR;
}

void plat_socket_close(plat_socket s) {
    if (s != PLAT_NO_SOCKET) closesocket((SOCKET)s);
}

// select() over up to FD_SETSIZE sockets; an exception (failed connect)
// marks the socket ready for whatever it waits for.
int plat_poll(plat_pollfd* fds, size_t count, int timeout_ms) {
    // FD_SET quietly ignores sockets beyond the limit, so too many are refused outright.
    if (count > FD_SETSIZE) return -1;
    if (count == 0) {  // select() refuses empty sets
        if (timeout_ms > 0) Sleep((DWORD)timeout_ms);
        return 0;
    }
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    for (size_t i = 0; i < count; i++) {
        SOCKET s = (SOCKET)fds[i].s;
        if (fds[i].want & PLAT_POLL_IN) FD_SET(s, &rd);
        if (fds[i].want & PLAT_POLL_OUT) FD_SET(s, &wr);
        // Each socket goes into the exception set, since Windows reports a failed connect there
        // and not as writable.
        FD_SET(s, &ex);
    }
    // 1500 ms become 1 s and 500,000 us. A negative timeout passes null instead, which waits
    // without limit.
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(0, &rd, &wr, &ex, timeout_ms < 0 ? nullptr : &tv) == SOCKET_ERROR) return -1;
    int ready = 0;
    for (size_t i = 0; i < count; i++) {
        SOCKET s = (SOCKET)fds[i].s;
        int got = 0;
        // select() has cut the sets down to the sockets that are ready, so membership is now the
        // result.
        if (FD_ISSET(s, &rd)) got |= PLAT_POLL_IN;
        if (FD_ISSET(s, &wr)) got |= PLAT_POLL_OUT;
        if (FD_ISSET(s, &ex)) got |= fds[i].want;
        fds[i].got = got;
        if (got) ready++;
    }
    return ready;
}

// ---- random, memory, modules, windows -------------------------------------

int plat_random_bytes(void* out, size_t len) {
    unsigned char* p = (unsigned char*)out;
    while (len > 0) {
        // The length is a 32-bit ULONG, so large requests are split. After -1 the buffer may be
        // partly filled and must not be used.
        ULONG chunk = len > 0x10000000u ? 0x10000000u : (ULONG)len;
        if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS) return -1;
        p += chunk;
        len -= chunk;
    }
    return 0;
}

int plat_query_region(const void* addr, plat_region* out) {
    MEMORY_BASIC_INFORMATION mbi;
    // Returns the number of bytes filled in; 0 means an address that cannot be asked about.
    if (VirtualQuery(addr, &mbi, sizeof mbi) != sizeof mbi) return -1;
    out->base = (uintptr_t)mbi.BaseAddress;
    out->size = mbi.RegionSize;
    out->committed = mbi.State == MEM_COMMIT;
    // Protect has no meaning for reserved or free memory, so it is taken as 0 there.
    DWORD prot = out->committed ? mbi.Protect : 0;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // The low byte holds one base protection, and PAGE_GUARD is a separate bit above it.
    // PAGE_READWRITE with PAGE_GUARD is thus a guard and not readable, because touching it raises
    // an exception.
    out->guard = out->committed && ((prot & PAGE_GUARD) || (prot & 0xff) == PAGE_NOACCESS);
    out->readable = out->committed && !out->guard && (prot & readable);
    return 0;
}

bool plat_module_loaded(const char* file_name) {
    // Only modules already loaded are found, and nothing is loaded or held. The name is matched
    // without regard to case.
    return file_name && *file_name && GetModuleHandleW(plat_widen(file_name).c_str()) != nullptr;
}

// LoadLibraryW wants back slashes in a path.
plat_lib* plat_lib_open(const char* path, std::string* error) {
    std::wstring w = plat_widen(path);
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    HMODULE h = LoadLibraryW(w.c_str());
    // The error code is read at once, before another call can replace it.
    if (!h && error) *error = error_text(GetLastError());
    return (plat_lib*)h;
}

void* plat_lib_symbol(plat_lib* lib, const char* name) {
    return lib ? (void*)GetProcAddress((HMODULE)lib, name) : nullptr;
}

void plat_lib_close(plat_lib* lib) {
    // Undoes one plat_lib_open; the library is unloaded when its last reference goes.
    if (lib) FreeLibrary((HMODULE)lib);
}

std::string plat_self_path(const void* address_in_module) {
    HMODULE m = nullptr;
    // The pointer is taken as an address inside the module, not as a name. UNCHANGED_REFCOUNT
    // means there is no reference to give back.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)address_in_module, &m))
        return std::string();
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit is cut and the buffer size is returned, so only a smaller n is
        // a full path. The buffer grows from 260 to 520 and so on.
        DWORD n = GetModuleFileNameW(m, &buf[0], (DWORD)buf.size());
        if (n == 0) return std::string();
        if (n < buf.size()) {
            buf.resize(n);
            return plat_narrow(buf.c_str());
        }
        buf.resize(buf.size() * 2);  // cut short: try a larger buffer
    }
}

// Carries the search through EnumWindows to window_cb: what to look for, what to do and how many
// windows it was done to.
struct window_walk {
    std::wstring cls;
    bool close;
    int count;
};

// Only top-level windows that belong to this process are touched.
static BOOL CALLBACK window_cb(HWND w, LPARAM p) {
    window_walk* walk = (window_walk*)p;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // Returning TRUE goes on with the next window, so all matches are handled and not just the
    // first.
    if (pid != GetCurrentProcessId()) return TRUE;
    wchar_t name[256];
    if (!GetClassNameW(w, name, 256) || _wcsicmp(name, walk->cls.c_str()) != 0) return TRUE;
    if (walk->close) {
        // Posted and not sent, so a busy or hung window cannot block the caller. The count is of
        // requests delivered; the window may still be open on return.
        if (PostMessageW(w, WM_CLOSE, 0, 0)) walk->count++;
    } else {
        ShowWindow(w, SW_HIDE);
        walk->count++;
    }
    return TRUE;
}

static int walk_windows(const char* window_class, bool close) {
    window_walk walk{plat_widen(window_class), close, 0};
    EnumWindows(window_cb, (LPARAM)&walk);
    return walk.count;
}

int plat_hide_windows(const char* window_class) { return walk_windows(window_class, false); }
int plat_close_windows(const char* window_class) { return walk_windows(window_class, true); }

// The stand-in window lives on a thread of its own, which pumps its messages until it is destroyed.
static const UINT k_window_destroy = WM_APP + 1;
// There is no lock, so opening and closing must not overlap. The window thread writes hwnd and
// error before it sets ready, and the opener reads them after waiting for it.
static struct {
    std::wstring cls;
    void (*on_close)();
    HWND hwnd;
    HANDLE ready;
    DWORD error;
    plat_thread* thread;
} g_window;

static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        // Runs on the window's own thread. The callback must not call plat_window_close, which
        // waits for that same thread to end.
        if (g_window.on_close) g_window.on_close();
        // Returning 0 without the default handling keeps the window open; closing is left to the
        // callback's owner.
        return 0;
    case k_window_destroy: DestroyWindow(w); return 0;
    // Ends the message loop in window_thread, which lets the thread finish.
    case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// The window is created here because its messages go to the thread that made it. cls must not
// change while this runs, and plat_window_close ensures that by joining before another open.
static void window_thread(void*) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, (LPCWSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(BLACK_BRUSH);
    wc.lpszClassName = g_window.cls.c_str();
    HWND w = nullptr;
    if (RegisterClassW(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        w = CreateWindowExW(0, wc.lpszClassName, L"qvhost", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 640, 360,
                            nullptr, nullptr, wc.hInstance, nullptr);
    g_window.hwnd = w;
    g_window.error = w ? 0 : GetLastError();
    // Shows the window without taking the focus from the program in use.
    if (w) ShowWindow(w, SW_SHOWNOACTIVATE);
    // Set on failure too, or plat_window_open would wait for ever.
    SetEvent(g_window.ready);
    if (!w) return;
    MSG msg;
    // GetMessageW returns 0 for the quit message and -1 for an error; comparing with > 0 ends the
    // loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

int plat_window_open(const char* window_class, void (*on_close)()) {
    // A thread that is still set means a window is already open; only one is allowed.
    if (!window_class || !*window_class || g_window.thread) return -1;
    g_window.cls = plat_widen(window_class);
    g_window.on_close = on_close;
    g_window.hwnd = nullptr;
    g_window.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_window.ready) return -1;
    g_window.thread = plat_thread_start("window", window_thread, nullptr, PLAT_PRIO_NORMAL);
    // Once this returns, hwnd or error is final. Without a thread nothing would set the event, so
    // the wait is skipped.
    if (g_window.thread) WaitForSingleObject(g_window.ready, INFINITE);
    CloseHandle(g_window.ready);
    // The thread ran but made no window. It is joined and cleared so that a later open can try
    // again, and its error is copied over because error codes are kept per thread.
    if (g_window.thread && !g_window.hwnd) {
        plat_thread_join(g_window.thread);
        g_window.thread = nullptr;
        SetLastError(g_window.error);
    }
    return g_window.hwnd ? 0 : -1;
}

bool plat_window_visible() { return g_window.hwnd && IsWindowVisible(g_window.hwnd); }

void plat_window_close() {
    if (!g_window.thread) return;
    // Sets off the chain: destroy message, DestroyWindow, WM_DESTROY, quit message, end of the
    // loop. The join then waits for all of it before the shared fields are reset.
    PostMessageW(g_window.hwnd, k_window_destroy, 0, 0);
    plat_thread_join(g_window.thread);
    g_window.thread = nullptr;
    g_window.hwnd = nullptr;
    g_window.on_close = nullptr;
}

int plat_set_unthrottled() {
    // PROCESS_POWER_THROTTLING_STATE: version 1, control and state masks (1 execution speed, 4 timer resolution)
    struct {
        ULONG version, control, state;
    } st = {1, 1 | 4, 0};
    typedef BOOL(WINAPI * set_fn)(HANDLE, int, LPVOID, DWORD);
    // Looked up at run time, so the program still starts on systems that lack the function.
    auto set = (set_fn)(void*)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation");
    const int process_power_throttling = 4;
    if (!set) return -1;
    if (set(GetCurrentProcess(), process_power_throttling, &st, sizeof st)) return 0;
    // A system that does not know the timer bit refuses the whole request, so it is tried again
    // with execution speed alone. A set control bit with a clear state bit turns that throttling
    // off.
    st.control = 1;
    return set(GetCurrentProcess(), process_power_throttling, &st, sizeof st) ? 0 : -1;
}

// ---- folder watching ---------------------------------------------------------------
// One overlapped ReadDirectoryChangesW per folder (Wine reports no changes below the
// watched folder itself), checked without waiting; folders that appear are added.

#include <memory>

// While a read is outstanding the system writes into ov and buf, so the object must neither move
// nor be freed. That is why plat_watch holds pointers: a growing vector moves those and not the
// objects.
struct plat_watch_dir {
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    bool armed = false;  // a read is outstanding
    std::string rel;     // relative to the root, '/' between parts
    DWORD buf[2048];     // FILE_NOTIFY_INFORMATION records, DWORD-aligned
};
struct plat_watch {
    std::string root;
    std::vector<std::unique_ptr<plat_watch_dir>> dirs;
};

static bool watch_arm(plat_watch_dir* d) {
    // The event is manual-reset, so it must be cleared here, or the next poll would take the old
    // signal for a new change.
    ResetEvent(d->ov.hEvent);
    // Starts the read and returns at once; the records arrive in buf later. This reuses the
    // buffer, so earlier records must be read out first.
    d->armed = ReadDirectoryChangesW(d->dir, d->buf, sizeof d->buf, FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE,
                                     nullptr, &d->ov, nullptr) != 0;
    return d->armed;
}

static void watch_close_dir(plat_watch_dir* d) {
    if (d->dir != INVALID_HANDLE_VALUE) {
        // CancelIo reaches only reads started by the calling thread, so opening, polling and
        // closing a watch belong on one thread. The wait below relies on the cancel.
        CancelIo(d->dir);
        DWORD n;
        if (d->armed) GetOverlappedResult(d->dir, &d->ov, &n, TRUE);  // the cancelled read no longer writes buf
        CloseHandle(d->dir);
    }
    // Also called for an entry that was only half set up, hence the separate checks of the two
    // handles.
    if (d->ov.hEvent) CloseHandle(d->ov.hEvent);
}

static void watch_add_tree(plat_watch* w, const std::string& rel) {
    std::string path = rel.empty() ? w->root : w->root + "\\" + rel;
    auto d = std::make_unique<plat_watch_dir>();
    d->rel = rel;
    // Opening a folder needs backup semantics, and the overlapped flag lets the read run in the
    // background.
    d->dir = CreateFileW(plat_widen(path.c_str()).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    d->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A folder that cannot be opened or watched is left out, together with all below it.
    if (d->dir == INVALID_HANDLE_VALUE || !d->ov.hEvent || !watch_arm(d.get())) {
        watch_close_dir(d.get());
        return;
    }
    w->dirs.push_back(std::move(d));
    // The read is already running when the folder is listed, so a subfolder that appears meanwhile
    // is not missed.
    std::vector<plat_dir_entry> entries;
    if (plat_list_dir(path.c_str(), &entries) != 0) return;
    for (const plat_dir_entry& e : entries)
        if (e.is_dir) watch_add_tree(w, rel.empty() ? e.name : rel + "/" + e.name);
}

plat_watch* plat_watch_open(const char* dir) {
    plat_watch* w = new plat_watch();
    w->root = dir;
    watch_add_tree(w, "");
    // The root is added first, so an empty list means that the root itself could not be watched.
    if (w->dirs.empty()) {
        plat_watch_close(w);
        return nullptr;
    }
    return w;
}

int plat_watch_poll(plat_watch* w, std::vector<std::string>* changed) {
    // Goes by index because watch_add_tree may add to the vector inside the loop. Folders added
    // this way are visited in the same pass.
    for (size_t i = 0; i < w->dirs.size(); i++) {
        plat_watch_dir* d = w->dirs[i].get();
        if (!d->armed) continue;  // its folder went away
        // a zero wait, not only the status: it also lets the completion be delivered (Wine)
        if (WaitForSingleObject(d->ov.hEvent, 0) != WAIT_OBJECT_0) continue;
        DWORD n = 0;
        bool ok = GetOverlappedResult(d->dir, &d->ov, &n, FALSE) != 0;
        // The read has ended, whatever its result. If it failed it is not started again, and later
        // polls skip this folder.
        d->armed = false;
        if (!ok) continue;
        // New folders are collected first and added after this folder's read has been restarted,
        // which keeps the time without an outstanding read short.
        std::vector<std::string> added_dirs;
        if (n == 0) {
            changed->push_back("");  // the buffer overflowed: everything may have changed
        } else {
            const char* p = (const char*)d->buf;
            for (;;) {
                const FILE_NOTIFY_INFORMATION* e = (const FILE_NOTIFY_INFORMATION*)p;
                // The name has no ending zero and its length is in bytes: 10 bytes are 5
                // characters.
                std::wstring name(e->FileName, e->FileNameLength / sizeof(WCHAR));
                std::string rel = plat_narrow(name.c_str());
                // Names are relative to the folder watched, so its own path is put in front to
                // make them relative to the root.
                if (!d->rel.empty()) rel = d->rel + "/" + rel;
                if (e->Action == FILE_ACTION_ADDED || e->Action == FILE_ACTION_RENAMED_NEW_NAME) {
                    std::string full = w->root + "\\" + rel;
                    if (plat_is_dir(full.c_str())) added_dirs.push_back(rel);
                }
                changed->push_back(rel);
                // The offset counts from the start of the current record, and 0 marks the last
                // one.
                if (!e->NextEntryOffset) break;
                p += e->NextEntryOffset;
            }
        }
        // Only now may the buffer be used again, since the records in it have been read.
        watch_arm(d);
        for (const std::string& rel : added_dirs) watch_add_tree(w, rel);
    }
    return 0;
}

void plat_watch_close(plat_watch* w) {
    if (!w) return;
    // Each read must be cancelled and finished before delete frees the buffers it writes to.
    for (auto& d : w->dirs) watch_close_dir(d.get());
    delete w;
}
