// Platform layer: files with UTF-8 names, environment, clocks, threads and
// locks, loopback TCP, random bytes, memory regions and modules.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// Goes through char8_t so that the path reads the bytes as UTF-8; on Windows a plain char string
// would be taken in the process's code page.
static fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// A fresh folder under the system temp dir, removed afterwards.
class plat_dir_test : public ::testing::Test {
protected:
    // Must be declared before dir, which is initialized from its path. The test framework builds a
    // new fixture for each test, so no test sees another's files.
    scoped_temp_dir tmp{"plat"};
    std::string dir = tmp.path;
    std::string at(const std::string& name) const { return plat_join(dir, name); }
};

// Temporary folders are new each time, owner-only, and go with all below them.
TEST(plat_temp, folders_of_their_own_and_removed_whole) {
    std::string a, b;
    ASSERT_EQ(plat_make_temp_dir("qv_plat_", &a), 0);
    ASSERT_EQ(plat_make_temp_dir("qv_plat_", &b), 0);
    EXPECT_NE(a, b);
    // rfind with position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(plat_basename(a).rfind("qv_plat_", 0), 0u) << a;
    EXPECT_TRUE(plat_is_dir(a.c_str()));
#ifndef _WIN32
    EXPECT_EQ(fs::status(u8(a)).permissions(), fs::perms::owner_all);
#endif
    // Puts a file two levels down, so that the removal below has to empty folders before it can
    // delete them.
    std::string deep = plat_join(plat_join(a, "x"), "y.txt");
    ASSERT_EQ(plat_make_dirs(plat_dirname(deep).c_str()), 0);
    ASSERT_EQ(plat_write_file(deep.c_str(), "y", 1), 0);
    EXPECT_EQ(plat_remove_tree(a.c_str()), 0);
    EXPECT_FALSE(plat_file_exists(a.c_str()));
    EXPECT_EQ(plat_remove_tree(a.c_str()), 0);  // already gone
    EXPECT_EQ(plat_remove_tree(b.c_str()), 0);
#ifndef _WIN32
    std::string saved;
    bool had = plat_getenv("TMPDIR", &saved);
    // Points the temporary folder at a path that does not exist, to force the failure. The old
    // value is put back afterwards, or the variable unset when there was none, so that later tests
    // still get a usable folder.
    plat_setenv("TMPDIR", plat_join(saved.empty() ? "/tmp" : saved, "qv_no_such_folder").c_str());
    std::string c;
    EXPECT_EQ(plat_make_temp_dir("qv_plat_", &c), -1);
    plat_setenv("TMPDIR", had ? saved.c_str() : nullptr);
#endif
}

// Waits up to about five seconds for a flag another thread sets.
static bool wait_for(const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag.load(); i++) plat_sleep_ms(10);
    // Reads the flag again, so one set during the last sleep still counts.
    return flag.load();
}

// ---- paths ----------------------------------------------------------------

TEST(plat_path, dirname_basename) {
    struct row {
        const char* path;
        const char* dir;
        const char* base;
    };
    // The folder part loses its trailing separator except at a root: "/top" gives "/" and
    // "C:\game.exe" gives "C:\", while "dir/" gives "dir" with an empty base name. Either
    // separator is accepted, whatever the platform.
    static const row rows[] = {
        {"a/b/c.txt", "a/b", "c.txt"},
        {"a\\b\\c.txt", "a\\b", "c.txt"},
        {"mixed/dir\\file", "mixed/dir", "file"},
        {"file", "", "file"},
        {"dir/", "dir", ""},
        {"/top", "/", "top"},
        {"/", "/", ""},
        {"C:\\game.exe", "C:\\", "game.exe"},
        {"C:/x/y", "C:/x", "y"},
        {"", "", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(plat_dirname(r.path), r.dir) << r.path;
        EXPECT_EQ(plat_basename(r.path), r.base) << r.path;
    }
}

// A separator is added only between two non-empty parts, and one already there is kept as written.
TEST(plat_path, join) {
    EXPECT_EQ(plat_join("", "x"), "x");
    EXPECT_EQ(plat_join("a/", "x"), "a/x");
    EXPECT_EQ(plat_join("a\\", "x"), "a\\x");
    EXPECT_EQ(plat_join("a", ""), "a");
    std::string j = plat_join("a", "x");
    // The separator join picks may differ by platform, so both are accepted; splitting the result
    // must return the two parts in either case.
    EXPECT_TRUE(j == "a/x" || j == "a\\x") << j;
    EXPECT_EQ(plat_dirname(j), "a");
    EXPECT_EQ(plat_basename(j), "x");
}

// ---- files ----------------------------------------------------------------

TEST_F(plat_dir_test, utf8_names_round_trip) {
    const std::string sub = at("Ordner-\xC3\xBC\xC3\x9F");  // Ordner-üß
    // Between them the names hold characters of two, three and four UTF-8 bytes; the last kind
    // needs a surrogate pair in a UTF-16 file name.
    const std::string names[] = {
        "Gr\xC3\xBC\xC3\x9F"
        "e.txt",                                                 // Grüße.txt
        "\xE3\x82\xB9\xE3\x82\xB1\xE3\x83\xBC\xE3\x83\x88.ini",  // スケート.ini
        "emoji-\xF0\x9F\x9B\xB9.json",                           // emoji-🛹.json
    };
    ASSERT_EQ(plat_make_dirs(sub.c_str()), 0);
    for (const std::string& n : names) {
        // The body is made from the name, so every file has its own contents and a mix-up between
        // two files would show.
        std::string body = "body of " + n;
        ASSERT_EQ(plat_write_file_atomic(plat_join(sub, n).c_str(), body.data(), body.size()), 0) << n;
    }

    std::vector<plat_dir_entry> list;
    ASSERT_EQ(plat_list_dir(sub.c_str(), &list), 0);
    // A set, because the order in which a folder is listed is not part of the check.
    std::set<std::string> seen;
    for (const plat_dir_entry& e : list) {
        seen.insert(e.name);
        EXPECT_FALSE(e.is_dir);
        EXPECT_EQ(e.size, ("body of " + e.name).size()) << e.name;
        // The bound separates milliseconds from seconds: a time in seconds would be about a
        // thousand times smaller and fail.
        EXPECT_GT(e.mtime_ms, 1500000000000LL) << e.name;
    }
    EXPECT_EQ(seen, std::set<std::string>(std::begin(names), std::end(names)));

    for (const std::string& n : names) {
        const std::string p = plat_join(sub, n);
        std::string back;
        ASSERT_EQ(plat_read_file(p.c_str(), &back), 0) << n;
        EXPECT_EQ(back, "body of " + n);
        // Asks the standard library as a second opinion: if writing and reading garbled the name
        // in the same way, the round trip alone would still pass.
        EXPECT_TRUE(fs::is_regular_file(u8(p))) << "name on disk differs: " << n;
        EXPECT_TRUE(plat_file_exists(p.c_str()));
        EXPECT_FALSE(plat_is_dir(p.c_str()));
    }

    std::vector<plat_dir_entry> top;
    ASSERT_EQ(plat_list_dir(dir.c_str(), &top), 0);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, plat_basename(sub));
    EXPECT_TRUE(top[0].is_dir);
    EXPECT_EQ(top[0].size, 0u);
    EXPECT_TRUE(plat_is_dir(sub.c_str()));
}

TEST_F(plat_dir_test, atomic_write_replaces_and_leaves_no_tmp) {
    const std::string p = at("settings.ini");
    // The first text is 20 bytes and the second 3, so a write that failed to shorten the file
    // would leave an old tail behind.
    ASSERT_EQ(plat_write_file_atomic(p.c_str(), "old contents, longer", 20), 0);
    ASSERT_EQ(plat_write_file_atomic(p.c_str(), "new", 3), 0);
    std::string back;
    ASSERT_EQ(plat_read_file(p.c_str(), &back), 0);
    EXPECT_EQ(back, "new");

    std::vector<plat_dir_entry> list;
    ASSERT_EQ(plat_list_dir(dir.c_str(), &list), 0);
    // Exactly one entry proves that neither write left its temporary file in the folder.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "settings.ini");

    plat_dir_entry info;
    ASSERT_EQ(plat_file_info(p.c_str(), &info), 0);
    // The caller already has the path, so the query for a single file leaves the name empty.
    EXPECT_TRUE(info.name.empty());
    EXPECT_EQ(info.size, 3u);

    ASSERT_EQ(plat_write_file_atomic(p.c_str(), "", 0), 0);  // empty file is fine
    ASSERT_EQ(plat_read_file(p.c_str(), &back), 0);
    EXPECT_EQ(back, "");
}

TEST_F(plat_dir_test, atomic_write_fails_cleanly) {
    // Into a folder that does not exist: nothing is created anywhere.
    const std::string missing = plat_join(at("missing"), "file.txt");
    EXPECT_EQ(plat_write_file_atomic(missing.c_str(), "x", 1), -1);
    // The missing parent must not be created as a side effect of the failed write.
    EXPECT_FALSE(plat_file_exists(at("missing").c_str()));

    // Over a folder: the move fails and the temporary file is removed.
    const std::string folder = at("folder");
    ASSERT_EQ(plat_make_dirs(folder.c_str()), 0);
    EXPECT_EQ(plat_write_file_atomic(folder.c_str(), "x", 1), -1);
    EXPECT_FALSE(plat_file_exists((folder + ".tmp").c_str()));
    EXPECT_TRUE(plat_is_dir(folder.c_str()));
}

// One file under other names (another spelling, a hard link) is the same file;
// a copy, a missing path and a folder against a file are not.
TEST_F(plat_dir_test, same_file_compares_files_not_names) {
    const std::string a = at("a.wav"), copy = at("copy.wav"), link = at("link.wav");
    ASSERT_EQ(plat_write_file(a.c_str(), "RIFF", 4), 0);
    // Same bytes as the first file, so a comparison by contents would wrongly call the two equal.
    ASSERT_EQ(plat_write_file(copy.c_str(), "RIFF", 4), 0);
    ASSERT_EQ(plat_make_dirs(at("sub").c_str()), 0);
    std::error_code ec;
    fs::create_hard_link(u8(a), u8(link), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The "sub" folder has to exist, because POSIX systems look up each part of "sub/../a.wav"
    // before stepping back out.
    const std::string spelled = plat_join(plat_join(at("sub"), ".."), "a.wav");
    EXPECT_TRUE(plat_same_file(a.c_str(), a.c_str()));
    EXPECT_TRUE(plat_same_file(a.c_str(), spelled.c_str()));
    EXPECT_TRUE(plat_same_file(link.c_str(), a.c_str()));
    EXPECT_FALSE(plat_same_file(a.c_str(), copy.c_str()));
    EXPECT_FALSE(plat_same_file(a.c_str(), at("missing.wav").c_str()));
    // Even the same spelling does not match when there is no file behind it.
    EXPECT_FALSE(plat_same_file(at("missing.wav").c_str(), at("missing.wav").c_str()));
    EXPECT_FALSE(plat_same_file(dir.c_str(), a.c_str()));
}

// Exclusive creation never opens an existing file; temporary names never reuse one.
TEST_F(plat_dir_test, new_files_are_created_exclusively) {
    const std::string p = at("out.mp3"), user_tmp = at("out.mp3.tmp");
    // A file the user might have under an obvious temporary name; it is read back at the end to
    // show that nothing touched it.
    ASSERT_EQ(plat_write_file(user_tmp.c_str(), "mine", 4), 0);
    EXPECT_EQ(plat_create_new_file(p.c_str()), 0);
    // The result tells three cases apart: 0 created, 1 already there, -1 could not be created.
    EXPECT_EQ(plat_create_new_file(p.c_str()), 1);
    EXPECT_EQ(plat_create_new_file(user_tmp.c_str()), 1);
    EXPECT_EQ(plat_create_new_file(plat_join(at("missing"), "x").c_str()), -1);

    std::string t1, t2;
    ASSERT_EQ(plat_create_temp_beside(p.c_str(), &t1), 0);
    ASSERT_EQ(plat_create_temp_beside(p.c_str(), &t2), 0);
    // The first temporary file still exists when the second is made, so the two names have to
    // differ.
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1.rfind(p + ".", 0), 0u);
    // The name is the full target path, a dot and 20 more characters, which keeps the file in the
    // target's own folder.
    EXPECT_EQ(t1.size(), p.size() + 1 + 16 + 4);
    EXPECT_TRUE(plat_file_exists(t1.c_str()) && plat_file_exists(t2.c_str()));
    std::string back;
    ASSERT_EQ(plat_read_file(user_tmp.c_str(), &back), 0);
    EXPECT_EQ(back, "mine");
    EXPECT_EQ(plat_create_temp_beside(plat_join(at("missing"), "x").c_str(), &t1), -1);
}

TEST_F(plat_dir_test, make_dirs) {
    // Four levels are missing at once, one with a non-ASCII name, so the call has to create each
    // parent in turn.
    const std::string deep = plat_join(plat_join(plat_join(at("a"), "b"), "c\xC3\xA9"), "d");
    ASSERT_EQ(plat_make_dirs(deep.c_str()), 0);
    EXPECT_TRUE(plat_is_dir(deep.c_str()));
    EXPECT_EQ(plat_make_dirs(deep.c_str()), 0);          // existing
    EXPECT_EQ(plat_make_dirs((deep + "/").c_str()), 0);  // trailing separator
    EXPECT_EQ(plat_make_dirs(dir.c_str()), 0);

    const std::string file = at("plain");
    ASSERT_EQ(plat_write_file(file.c_str(), "x", 1), 0);
    EXPECT_EQ(plat_make_dirs(file.c_str()), -1);  // a file is in the way
    // A plain file blocks the path in the middle just as it does at the end.
    EXPECT_EQ(plat_make_dirs(plat_join(file, "below").c_str()), -1);
}

TEST_F(plat_dir_test, missing_paths_fail) {
    const std::string p = at("nothing-here");
    // Preset so that the check below can show a failed read leaves the caller's string alone.
    std::string out = "unchanged";
    std::vector<plat_dir_entry> list;
    plat_dir_entry info;
    EXPECT_EQ(plat_read_file(p.c_str(), &out), -1);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(plat_list_dir(p.c_str(), &list), -1);
    EXPECT_EQ(plat_file_info(p.c_str(), &info), -1);
    EXPECT_EQ(plat_remove_file(p.c_str()), -1);
    EXPECT_EQ(plat_replace_file(p.c_str(), at("other").c_str()), -1);
    EXPECT_FALSE(plat_file_exists(p.c_str()));
    EXPECT_FALSE(plat_is_dir(p.c_str()));
}

TEST_F(plat_dir_test, remove_replace_and_private) {
    const std::string a = at("a.bin"), b = at("b.bin");
    ASSERT_EQ(plat_write_file(a.c_str(), "AAAA", 4), 0);
    ASSERT_EQ(plat_write_file(b.c_str(), "BB", 2), 0);
    // The target exists already and has to be overwritten, while the source name disappears.
    ASSERT_EQ(plat_replace_file(a.c_str(), b.c_str()), 0);
    std::string back;
    ASSERT_EQ(plat_read_file(b.c_str(), &back), 0);
    EXPECT_EQ(back, "AAAA");
    EXPECT_FALSE(plat_file_exists(a.c_str()));

    EXPECT_EQ(plat_set_private(b.c_str()), 0);
    EXPECT_EQ(plat_set_private(dir.c_str()), 0);
#ifndef _WIN32
    // Files end up readable and writable by the owner only. A folder also keeps the execute bit,
    // without which its owner could not enter it.
    EXPECT_EQ(fs::status(u8(b)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(u8(dir)).permissions(), fs::perms::owner_all);
#endif
    ASSERT_EQ(plat_read_file(b.c_str(), &back), 0);  // still usable by the owner
    ASSERT_EQ(plat_remove_file(b.c_str()), 0);
    EXPECT_FALSE(plat_file_exists(b.c_str()));
}

// ---- environment and time -------------------------------------------------

TEST(plat_env, set_get_unset) {
    const char* name = "QV_PLAT_TEST_VAR";
    std::string v;
    // A null value removes the variable. Doing so first keeps the test independent of the
    // environment it was started from.
    ASSERT_EQ(plat_setenv(name, nullptr), 0);
    EXPECT_FALSE(plat_getenv(name, &v));

    ASSERT_EQ(plat_setenv(name, "caf\xC3\xA9 42"), 0);
    ASSERT_TRUE(plat_getenv(name, &v));
    EXPECT_EQ(v, "caf\xC3\xA9 42");
    // Only presence is checked here because the bytes may differ by code page; the plain ASCII
    // value below is compared in full.
    EXPECT_NE(getenv(name), nullptr);  // the C runtime sees it (in its own code page)

    ASSERT_EQ(plat_setenv(name, "second"), 0);
    ASSERT_TRUE(plat_getenv(name, &v));
    EXPECT_EQ(v, "second");
    EXPECT_STREQ(getenv(name), "second");

    ASSERT_EQ(plat_setenv(name, nullptr), 0);
    EXPECT_FALSE(plat_getenv(name, &v));
    EXPECT_EQ(getenv(name), nullptr);
}

TEST(plat_time, clocks) {
    EXPECT_GT(plat_perf_frequency(), 0u);
    uint64_t t = plat_tick_ms(), c = plat_perf_counter();
    for (int i = 0; i < 1000; i++) {
        uint64_t t2 = plat_tick_ms(), c2 = plat_perf_counter();
        // Equal readings are allowed, since a coarse clock can return the same value many times in
        // a tight loop.
        ASSERT_GE(t2, t);
        ASSERT_GE(c2, c);
        t = t2;
        c = c2;
    }
    plat_sleep_ms(20);
    // Strictly greater this time: after a 20 ms sleep the counter has to have moved.
    EXPECT_GT(plat_perf_counter(), c);

    plat_time lt;
    plat_local_time(&lt);
    EXPECT_GE(lt.year, 2020);
    EXPECT_TRUE(lt.month >= 1 && lt.month <= 12);
    EXPECT_TRUE(lt.day >= 1 && lt.day <= 31);
    EXPECT_TRUE(lt.hour >= 0 && lt.hour <= 23);
    EXPECT_TRUE(lt.minute >= 0 && lt.minute <= 59);
    // 60 leaves room for a leap second.
    EXPECT_TRUE(lt.second >= 0 && lt.second <= 60);
    EXPECT_TRUE(lt.ms >= 0 && lt.ms <= 999);
}

// ---- threads and locks ----------------------------------------------------

struct worker_state {
    plat_rlock* lock;
    // Deliberately not atomic: only the lock protects it, so a failure to exclude other threads
    // would show up as lost increments.
    long counter;
    std::atomic<int> ran;
    // Each worker writes only the entry of its own index, here and in names.
    std::atomic<uint64_t> ids[4];
    char names[4][32];
};

// Passed by pointer, so it has to live until the thread has been joined.
struct worker_arg {
    worker_state* st;
    int index;
};

static void worker(void* p) {
    worker_arg* a = (worker_arg*)p;
    a->st->ids[a->index] = plat_thread_id();
#ifndef _WIN32
    // The thread reads its own name from inside, after the start routine has applied it, and the
    // test compares it after the join.
    pthread_getname_np(pthread_self(), a->st->names[a->index], sizeof a->st->names[0]);
#endif
    for (int i = 0; i < 20000; i++) {
        plat_rlock_enter(a->st->lock);
        // The second entry would block forever on a lock that its own holder cannot take again.
        // Each entry needs its own leave.
        plat_rlock_enter(a->st->lock);  // re-entry
        a->st->counter++;
        plat_rlock_leave(a->st->lock);
        plat_rlock_leave(a->st->lock);
    }
    a->st->ran++;
}

// The fast counter is monotonic and measures a stretch of time as the
// performance counter does (a wrong measured rate would skew every time limit).
TEST(plat_time, fast_counter_runs_at_the_perf_counter_rate) {
    ASSERT_GT(plat_fast_frequency(), 0u);
    uint64_t f = plat_fast_counter();
    for (int i = 0; i < 1000; i++) {
        uint64_t f2 = plat_fast_counter();
        ASSERT_GE(f2, f);
        f = f2;
    }
    // The performance counter is read inside the two fast readings, so both cover nearly the same
    // stretch of time.
    uint64_t f0 = plat_fast_counter(), p0 = plat_perf_counter();
    plat_sleep_ms(50);
    uint64_t p1 = plat_perf_counter(), f1 = plat_fast_counter();
    double fast = (double)(f1 - f0) / (double)plat_fast_frequency();
    double perf = (double)(p1 - p0) / (double)plat_perf_frequency();
    // Guards the comparison below against a stretch too short to judge, with 1 ms of slack on the
    // 50 ms sleep.
    EXPECT_GE(perf, 0.049);
    // Allows one percent, which is about 0.5 ms over a 50 ms stretch.
    EXPECT_NEAR(fast, perf, perf * 0.01);
}

TEST(plat_thread, named_threads_run_and_join) {
    worker_state st{};
    st.lock = plat_rlock_new();
    // A name that fits, one that is too long, one of two-byte characters and an empty one. The
    // third takes 3 + 7 * 2 = 17 bytes; the 15 that Linux keeps hold "qv-" and six whole
    // characters.
    static const char* names[4] = {"qv-short", "qv-worker-with-a-long-name",
                                   "qv-\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC", ""};
    static const int prios[4] = {PLAT_PRIO_NORMAL, PLAT_PRIO_LOW, PLAT_PRIO_HIGH, PLAT_PRIO_NORMAL};
    worker_arg args[4];
    plat_thread* t[4];
    for (int i = 0; i < 4; i++) {
        // Filled in before the thread starts, and one element per thread, so no worker sees
        // another's index.
        args[i] = worker_arg{&st, i};
        t[i] = plat_thread_start(names[i], worker, &args[i], prios[i]);
        ASSERT_NE(t[i], nullptr);
    }
    for (plat_thread* th : t) plat_thread_join(th);
    EXPECT_EQ(st.ran.load(), 4);
    // Reading the plain counter needs no lock here, because the joins above order it after all the
    // workers' writes.
    EXPECT_EQ(st.counter, 4 * 20000);
    std::set<uint64_t> ids;
    for (auto& id : st.ids) ids.insert(id.load());
    ids.insert(plat_thread_id());
    // Four workers and this thread, with no id shared.
    EXPECT_EQ(ids.size(), 5u);
#ifndef _WIN32
    EXPECT_STREQ(st.names[0], "qv-short");
    EXPECT_STREQ(st.names[1], "qv-worker-with-");                                      // cut to 15 bytes
    EXPECT_STREQ(st.names[2], "qv-\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC");  // not inside a character
#endif
    plat_rlock_free(st.lock);
}

struct try_arg {
    plat_rlock* lock;
    bool got;
};

static void try_from_other_thread(void* p) {
    try_arg* a = (try_arg*)p;
    a->got = plat_rlock_try(a->lock);
    // Released by the thread that took it, so the probe leaves the lock as it found it.
    if (a->got) plat_rlock_leave(a->lock);
}

// The probe needs a thread of its own: on the holding thread a try succeeds as a re-entry and
// would say nothing about exclusion. The argument can live on the stack because the join comes
// before the return.
static bool other_thread_gets(plat_rlock* l) {
    try_arg a{l, false};
    plat_thread_join(plat_thread_start("qv-try", try_from_other_thread, &a, PLAT_PRIO_NORMAL));
    return a.got;
}

static void wait_for_release(void* arg) {
    auto* release = (std::atomic<int>*)arg;
    while (!release->load()) plat_sleep_ms(1);
}

TEST(plat_thread, timed_join_gives_up_on_a_thread_that_keeps_running) {
    static std::atomic<int> release{0};  // outlives the detached thread
    plat_thread* t = plat_thread_start("stuck", wait_for_release, &release, PLAT_PRIO_NORMAL);
    ASSERT_TRUE(t);
    // A join that times out gives the thread up, so its handle is not used again.
    EXPECT_EQ(plat_thread_join_ms(t, 20), -1);
    // Lets the abandoned thread finish, so that it does not keep polling for the rest of the run.
    release = 1;
    // Already set, so the second thread returns at once and the join succeeds well inside its
    // limit. A local is enough here, as the thread has ended by then.
    std::atomic<int> go{1};
    plat_thread* u = plat_thread_start("quick", wait_for_release, &go, PLAT_PRIO_NORMAL);
    ASSERT_TRUE(u);
    EXPECT_EQ(plat_thread_join_ms(u, 5000), 0);
}

TEST(plat_thread, rlock_reentry_and_exclusion) {
    plat_rlock* l = plat_rlock_new();
    EXPECT_TRUE(other_thread_gets(l));
    plat_rlock_enter(l);
    EXPECT_TRUE(plat_rlock_try(l));  // same thread: re-entry
    EXPECT_FALSE(other_thread_gets(l));
    plat_rlock_leave(l);
    EXPECT_FALSE(other_thread_gets(l));  // still held once
    plat_rlock_leave(l);
    EXPECT_TRUE(other_thread_gets(l));
    plat_rlock_free(l);
}

struct rw_state {
    plat_rwlock* lock;
    std::atomic<bool> reader_in{false}, writer_in{false};
    // Plain values that a writer changes one after the other; a reader let in between the two
    // steps would find them unequal.
    long a = 0, b = 0;  // equal whenever unlocked
    std::atomic<int> torn{0};
};

static void second_reader(void* p) {
    rw_state* s = (rw_state*)p;
    plat_rwlock_read(s->lock);
    // Set while the read lock is held, so the flag proves that this thread got in, not merely that
    // it started.
    s->reader_in = true;
    plat_rwlock_read_done(s->lock);
}

static void writer(void* p) {
    rw_state* s = (rw_state*)p;
    plat_rwlock_write(s->lock);
    // Set only once the write lock is held, so it stays false for as long as a reader keeps the
    // writer out.
    s->writer_in = true;
    plat_rwlock_write_done(s->lock);
}

static void rw_mixer(void* p) {
    rw_state* s = (rw_state*)p;
    for (int i = 0; i < 5000; i++) {
        // One round in four writes: 5000 rounds give 1250 writes per thread, which is the total
        // checked after the joins.
        if (i % 4 == 0) {
            plat_rwlock_write(s->lock);
            s->a++;
            s->b++;
            plat_rwlock_write_done(s->lock);
        } else {
            plat_rwlock_read(s->lock);
            if (s->a != s->b) s->torn++;
            plat_rwlock_read_done(s->lock);
        }
    }
}

TEST(plat_thread, rwlock_readers_share_writer_excludes) {
    rw_state s;
    s.lock = plat_rwlock_new();

    plat_rwlock_read(s.lock);
    plat_thread* r = plat_thread_start("qv-reader", second_reader, &s, PLAT_PRIO_NORMAL);
    // This thread still holds its own read lock here, so the flag can only be set if two readers
    // may be inside together.
    EXPECT_TRUE(wait_for(s.reader_in));  // got in beside us
    plat_thread_join(r);

    plat_thread* w = plat_thread_start("qv-writer", writer, &s, PLAT_PRIO_NORMAL);
    // Gives the writer time to reach the lock. A slow start could hide a fault but could not make
    // a correct lock fail.
    plat_sleep_ms(50);
    EXPECT_FALSE(s.writer_in.load());  // waits for the reader
    // Has to come before the join, since the writer cannot finish while this read lock is held.
    plat_rwlock_read_done(s.lock);
    plat_thread_join(w);
    EXPECT_TRUE(s.writer_in.load());

    plat_thread* m[4];
    for (auto& t : m) t = plat_thread_start("qv-rw", rw_mixer, &s, PLAT_PRIO_NORMAL);
    for (auto* t : m) plat_thread_join(t);
    EXPECT_EQ(s.torn.load(), 0);
    EXPECT_EQ(s.a, 4 * 1250);
    plat_rwlock_free(s.lock);
}

struct spin_state {
    plat_spin spin;
    long counter;
};

static void spinner(void* p) {
    spin_state* s = (spin_state*)p;
    for (int i = 0; i < 50000; i++) {
        plat_spin_lock(&s->spin);
        // A separate read and write on a plain value, so two threads inside at once would lose
        // counts.
        s->counter = s->counter + 1;
        plat_spin_unlock(&s->spin);
    }
}

TEST(plat_thread, spin_flag_guards_counter) {
    // A flag of 0 is the unlocked state, so the spin lock needs no call to set it up.
    spin_state s{{0}, 0};
    plat_thread* t[4];
    for (auto& th : t) th = plat_thread_start("qv-spin", spinner, &s, PLAT_PRIO_NORMAL);
    for (auto* th : t) plat_thread_join(th);
    EXPECT_EQ(s.counter, 4 * 50000);
    EXPECT_EQ(s.spin.flag, 0);
    plat_cpu_pause();
}

// ---- loopback TCP ---------------------------------------------------------

static int poll_one(plat_socket s, int want, int timeout_ms) {
    // Starts at -1 so that a poll which never fills in the result is noticed: it would count as
    // ready and disagree with a return of 0.
    plat_pollfd p{s, want, -1};
    int n = plat_poll(&p, 1, timeout_ms);
    EXPECT_GE(n, 0);
    EXPECT_EQ(n, p.got ? 1 : 0);
    return p.got;
}

TEST(plat_net, loopback_exchange) {
    ASSERT_EQ(plat_net_init(), 0);
    ASSERT_EQ(plat_net_init(), 0);  // repeat is fine

    uint16_t port = 0;
    // Port 0 lets the system choose a free port, which comes back in port; a fixed number could
    // clash with another program.
    plat_socket ls = plat_tcp_listen(0, &port);
    ASSERT_NE(ls, PLAT_NO_SOCKET);
    ASSERT_NE(port, 0);
    uint16_t again = 0;
    plat_socket dup = plat_tcp_listen(port, &again);  // the port is taken
    EXPECT_EQ(dup, PLAT_NO_SOCKET);
    plat_socket_close(dup);

    // Without this the accept below would wait forever, as nobody has connected yet.
    ASSERT_EQ(plat_socket_nonblocking(ls), 0);
    EXPECT_EQ(plat_tcp_accept(ls), PLAT_NO_SOCKET);  // nobody waits
    EXPECT_EQ(poll_one(ls, PLAT_POLL_IN, 0), 0);

    // The connection completes in the listener's queue, so one thread can connect first and accept
    // afterwards.
    plat_socket c = plat_tcp_connect(port);
    ASSERT_NE(c, PLAT_NO_SOCKET);
    EXPECT_EQ(poll_one(ls, PLAT_POLL_IN, 5000), PLAT_POLL_IN);
    plat_socket sv = plat_tcp_accept(ls);
    ASSERT_NE(sv, PLAT_NO_SOCKET);
    EXPECT_TRUE(plat_socket_peer_loopback(sv));
    EXPECT_EQ(plat_socket_nodelay(sv), 0);
    ASSERT_EQ(plat_socket_nonblocking(sv), 0);
    ASSERT_EQ(plat_socket_nonblocking(c), 0);

    char buf[64];
    // An open connection with no data must be told apart from a closed one, which is checked near
    // the end.
    EXPECT_EQ(plat_recv(sv, buf, sizeof buf), PLAT_NET_WOULD_BLOCK);
    EXPECT_EQ(poll_one(sv, PLAT_POLL_IN, 0), 0);
    // Asks for both directions and gets only the one that is ready: there is room to send but
    // nothing to read.
    EXPECT_EQ(poll_one(c, PLAT_POLL_IN | PLAT_POLL_OUT, 5000), PLAT_POLL_OUT);

    ASSERT_EQ(plat_send(c, "hello\n", 6), 6);
    EXPECT_EQ(poll_one(sv, PLAT_POLL_IN, 5000), PLAT_POLL_IN);
    ASSERT_EQ(plat_recv(sv, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "hello\n");

    ASSERT_EQ(plat_send(sv, "pong", 4), 4);
    EXPECT_EQ(poll_one(c, PLAT_POLL_IN, 5000), PLAT_POLL_IN);
    ASSERT_EQ(plat_recv(c, buf, sizeof buf), 4);

    // Two sockets in one call: only the one with data is ready.
    ASSERT_EQ(plat_send(c, "x", 1), 1);
    plat_pollfd two[2] = {{c, PLAT_POLL_IN, -1}, {sv, PLAT_POLL_IN, -1}};
    ASSERT_EQ(plat_poll(two, 2, 5000), 1);
    EXPECT_EQ(two[0].got, 0);
    EXPECT_EQ(two[1].got, PLAT_POLL_IN);
    ASSERT_EQ(plat_recv(sv, buf, sizeof buf), 1);

    // The peer goes away: readable, then reported closed, and sending fails
    // without killing the process.
    plat_socket_close(c);
    // A closed peer counts as readable, so a loop that waits in poll wakes up and learns of it
    // from the receive.
    EXPECT_EQ(poll_one(sv, PLAT_POLL_IN, 5000), PLAT_POLL_IN);
    EXPECT_EQ(plat_recv(sv, buf, sizeof buf), PLAT_NET_CLOSED);
    long rc = 0;
    // The first sends may still succeed, because the error shows only after the other side has
    // answered that it is gone. The loop allows that about a second.
    for (int i = 0; i < 100 && rc != PLAT_NET_ERROR; i++) {
        rc = plat_send(sv, "late", 4);
        if (rc != PLAT_NET_ERROR) plat_sleep_ms(10);
    }
    EXPECT_EQ(rc, PLAT_NET_ERROR);

    plat_socket_close(sv);
    plat_socket_close(ls);
    EXPECT_EQ(plat_tcp_connect(port), PLAT_NO_SOCKET);  // nobody listens now
}

TEST(plat_net, full_send_buffer_would_block) {
    uint16_t port = 0;
    plat_socket ls = plat_tcp_listen(0, &port);
    ASSERT_NE(ls, PLAT_NO_SOCKET);
    plat_socket c = plat_tcp_connect(port);
    ASSERT_NE(c, PLAT_NO_SOCKET);
    plat_socket sv = plat_tcp_accept(ls);  // blocking listener: waits
    ASSERT_NE(sv, PLAT_NO_SOCKET);
    ASSERT_EQ(plat_socket_nonblocking(c), 0);

    // The accepted side never reads, so the buffers at both ends fill up until a send can take no
    // more.
    std::vector<char> chunk(65536, 'q');
    long rc = 0;
    uint64_t sent = 0;
    for (int i = 0; i < 4096; i++) {  // bounded: 256 MB at most
        rc = plat_send(c, chunk.data(), chunk.size());
        if (rc <= 0) break;
        // A send may take only part of the chunk, so the bytes actually accepted are added up.
        sent += (uint64_t)rc;
    }
    // If the loop reached its bound instead, rc would still be positive and this would fail.
    EXPECT_EQ(rc, PLAT_NET_WOULD_BLOCK);
    EXPECT_GT(sent, 0u);
    // Poll has to agree with the failed send, or a caller waiting for room would spin.
    EXPECT_EQ(poll_one(c, PLAT_POLL_OUT, 0), 0);

    plat_socket_close(c);
    plat_socket_close(sv);
    plat_socket_close(ls);
}

// ---- random, memory, modules ----------------------------------------------

TEST(plat_misc, random_bytes_vary) {
    unsigned char a[32] = {0}, b[32] = {0}, zero[32] = {0};
    ASSERT_EQ(plat_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(plat_random_bytes(b, sizeof b), 0);
    // Two honest draws of 32 bytes match by chance once in 2^256, so equality means the source is
    // broken.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);

    std::vector<unsigned char> big(1 << 20, 0);
    ASSERT_EQ(plat_random_bytes(big.data(), big.size()), 0);
    // Looks at the last 256 bytes of a megabyte. Random ones hold about 162 different values, an
    // unfilled zero tail just one, so 100 separates the cases with a wide margin.
    std::set<unsigned char> tail(big.end() - 256, big.end());
    EXPECT_GT(tail.size(), 100u);  // the end got filled too
}

// The end is exclusive: base + size already belongs to the next region.
static bool holds(const plat_region& r, const void* p) {
    return (uintptr_t)p >= r.base && (uintptr_t)p < r.base + r.size;
}

TEST(plat_misc, query_region) {
    std::vector<char> heap(100000, 1);
    plat_region r{};
    // Asks about an address inside the block, not its start, so the call has to find the region
    // around it.
    ASSERT_EQ(plat_query_region(heap.data() + 5000, &r), 0);
    EXPECT_TRUE(holds(r, heap.data() + 5000));
    EXPECT_TRUE(r.committed);
    EXPECT_TRUE(r.readable);
    EXPECT_FALSE(r.guard);

    const size_t len = 1 << 16;
#ifdef _WIN32
    char* blocked = (char*)VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
    char* blocked = (char*)mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with a value other than null; mapping it to null lets one check serve
    // both platforms.
    if (blocked == (char*)MAP_FAILED) blocked = nullptr;
#endif
    ASSERT_NE(blocked, nullptr);
    ASSERT_EQ(plat_query_region(blocked + 100, &r), 0);
    EXPECT_TRUE(holds(r, blocked + 100));
    EXPECT_TRUE(r.committed);
    EXPECT_FALSE(r.readable);
    // Memory that is mapped but allows no access is reported as a guard region as well as
    // unreadable.
    EXPECT_TRUE(r.guard);
#ifdef _WIN32
    // Exact bounds are checked only here; on Linux the kernel may merge neighbouring mappings with
    // equal rights, so the region can be larger than the block.
    EXPECT_EQ(r.base, (uintptr_t)blocked);
    EXPECT_EQ(r.size, len);
    VirtualFree(blocked, 0, MEM_RELEASE);
#else
    munmap(blocked, len);
#endif
    // Released again: nothing there.
    ASSERT_EQ(plat_query_region(blocked + 100, &r), 0);
    // Asking about free address space is not an error: the call succeeds and describes the gap,
    // without the address ever being read.
    EXPECT_FALSE(r.committed);
    EXPECT_FALSE(r.readable);
    EXPECT_TRUE(holds(r, blocked + 100));
}

#ifdef _WIN32
// A library already loaded in the test process and a function it exports, with the file name of
// this test program. Renaming the program breaks the checks that use self_name.
static const char* loaded_lib = "kernel32.dll";
static const char* loaded_sym = "GetCurrentProcessId";
static const char* self_name = "platform_test.exe";
#else
static const char* loaded_lib = "libc.so.6";
static const char* loaded_sym = "getpid";
static const char* self_name = "platform_test";
#endif

// Does nothing; its address is what leads plat_self_path to this program's file.
static void some_function_here() {}

TEST(plat_misc, module_loaded) {
    EXPECT_TRUE(plat_module_loaded(loaded_lib));
    EXPECT_TRUE(plat_module_loaded(self_name));
    EXPECT_FALSE(plat_module_loaded("qv_no_such_module_7f3a.dll"));
    EXPECT_FALSE(plat_module_loaded("qv_no_such_module_7f3a.so"));
#ifdef _WIN32
    // Module names are compared without regard to case on Windows.
    EXPECT_TRUE(plat_module_loaded("KERNEL32.DLL"));
#endif
}

TEST(plat_misc, libraries_and_self_path) {
    std::string err;
    plat_lib* bad = plat_lib_open("qv_no_such_library_7f3a.so", &err);
    EXPECT_EQ(bad, nullptr);
    EXPECT_FALSE(err.empty());
    // System error texts can end in a line break, which would split a log line, so it has to be
    // gone.
    EXPECT_NE(err.back(), '\n');

    err.clear();
    plat_lib* lib = plat_lib_open(loaded_lib, &err);
    ASSERT_NE(lib, nullptr) << err;
    EXPECT_NE(plat_lib_symbol(lib, loaded_sym), nullptr);
    EXPECT_EQ(plat_lib_symbol(lib, "qv_no_such_symbol_7f3a"), nullptr);
    plat_lib_close(lib);

    // The path is that of the module containing the given address. The Linux check below passes a
    // C library function and gets that library instead of the program.
    std::string self = plat_self_path((const void*)&some_function_here);
    EXPECT_EQ(plat_basename(self), self_name) << self;
    EXPECT_TRUE(plat_file_exists(self.c_str())) << self;
#ifndef _WIN32
    EXPECT_EQ(self[0], '/');
    EXPECT_EQ(plat_basename(plat_self_path((const void*)&getpid)), "libc.so.6");
#endif
}

#ifdef _WIN32
TEST(plat_misc, hide_and_close_own_windows) {
    static const wchar_t* cls = L"qv_plat_test_window";
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassW(&wc);
    HWND w =
        CreateWindowExW(0, cls, L"test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, wc.hInstance, nullptr);
    // A session without a desktop cannot create windows, so the test is skipped there, not failed.
    if (!w) GTEST_SKIP() << "cannot create a window here (error " << GetLastError() << ")";
    ShowWindow(w, SW_SHOW);
    // The class is matched without regard to case, and the result is the number of windows
    // affected.
    EXPECT_EQ(plat_hide_windows("QV_PLAT_TEST_WINDOW"), 1);
    EXPECT_FALSE(IsWindowVisible(w));
    EXPECT_EQ(plat_hide_windows("qv_other_class"), 0);
    EXPECT_EQ(plat_close_windows("qv_plat_test_window"), 1);
    MSG msg;
    // The close request is handled by the thread that owns the window, which is this one, so it
    // has to run the message loop itself. The default handler then destroys the window.
    for (int i = 0; i < 100 && IsWindow(w); i++) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (IsWindow(w)) plat_sleep_ms(10);
    }
    EXPECT_FALSE(IsWindow(w));
}
#else
TEST(plat_misc, window_functions_are_no_ops) {
    // Zero means that no window matched, so callers need no platform check of their own.
    EXPECT_EQ(plat_hide_windows("any"), 0);
    EXPECT_EQ(plat_close_windows("any"), 0);
}
#endif

// The callback takes no argument, so its count has to be global; being atomic, it may be raised
// from another thread.
static std::atomic<int> g_window_closes{0};
static void count_window_close() { g_window_closes++; }

// The stand-in window is reached by class only, hides, and on a close request calls back and
// stays until it is destroyed.
TEST(plat_misc, stand_in_window_hides_and_reports_close_requests) {
    // Cleared here so that repeating the test in one process starts from zero.
    g_window_closes = 0;
    int rc = plat_window_open("qv_stand_in", count_window_close);
#ifdef _WIN32
    if (rc != 0) GTEST_SKIP() << "cannot create a window here (error " << plat_last_error() << ")";
#endif
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(plat_window_open("qv_second", count_window_close), -1);  // one at a time
    EXPECT_TRUE(plat_window_visible());
    // This class name only begins with the real one, so a match by prefix would hide the window by
    // mistake.
    EXPECT_EQ(plat_hide_windows("qv_stand_in_not"), 0);
    EXPECT_TRUE(plat_window_visible());
    EXPECT_EQ(plat_hide_windows("QV_Stand_In"), 1);
    EXPECT_FALSE(plat_window_visible());
    EXPECT_EQ(plat_close_windows("qv_other"), 0);
    EXPECT_EQ(plat_close_windows("qv_stand_in"), 1);
    // Waits up to about ten seconds for the callback, stopping as soon as it has run.
    for (int i = 0; i < 1000 && g_window_closes == 0; i++) plat_sleep_ms(10);  // posted on Windows
    EXPECT_EQ(g_window_closes, 1);
    // The close request only called back: the window is still found, although it is hidden
    // already.
    EXPECT_EQ(plat_hide_windows("qv_stand_in"), 1);  // still there
    plat_window_close();
    EXPECT_EQ(plat_hide_windows("qv_stand_in"), 0);
    EXPECT_FALSE(plat_window_visible());
    // Closing has to clear the one-window state, or this second opening would be refused like the
    // one above.
    ASSERT_EQ(plat_window_open("qv_stand_in", count_window_close), 0);  // opens again
    EXPECT_TRUE(plat_window_visible());
    plat_window_close();
}
