// qvhost_test.cpp - "qvhost test": loads the plug-ins and mods, plays the scenario (or the
// default session) and has the script-mod host run each mod's tests/*.lua; prints each case
// with its duration, each failure as "file:line: message" with the log lines of a failed
// case, and the summary "N passed, N failed". The tests run on a scratch copy of the mods
// folder unless --in-place is given. Exit codes: 0 all passed, 1 any failed (or the tests
// did not finish), 2 bad options.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host.h"
#include "log_text.h"
#include "modtest.h"
#include "qvhost.h"
#include "sim_game.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Runs the mods' Lua test cases inside a simulated game and reports the outcome as text and, on
// request, as JUnit XML. The main function takes its options from parse, copies the mods with
// make_scratch, hands the selection to the script-mod host in environment variables and steps the
// game frame by frame until the test service reports the end. It then copies the records out of
// the service, which has to happen before host_shutdown, and rewrites their paths. Printing and
// junit_xml work from these copies after the host and the scratch folder are done with.
struct test_cli {
    host_options opt;
    std::string scenario, mod, junit, only;
    double timeout = 60;
    bool verbose = false, in_place = false;
};

// Returns 2, the exit code for bad options, so parse can report and leave in one statement.
int bad(const std::string& msg) {
    fprintf(stderr, "qvhost test: %s\nrun 'qvhost --help' for the options\n", msg.c_str());
    return 2;
}

// Fills c and returns 0, or prints the reason and returns 2. Scanning starts at index 2, behind
// the program name and the sub-command. A repeated option overwrites the earlier value.
int parse(int argc, char** argv, test_cli* c) {
    static const char* const k_names[] = {"--plugins", "--mods",  "--config", "--scenario",
                                          "--mod",     "--junit", "--only",   "--timeout"};
    for (int i = 2; i < argc; i++) {
        // The third character tells the two flags apart: 'v' in "--verbose", 'i' in "--in-place".
        // Neither takes a value.
        if (strcmp(argv[i], "--verbose") == 0 || strcmp(argv[i], "--in-place") == 0) {
            (argv[i][2] == 'v' ? c->verbose : c->in_place) = true;
            continue;
        }
        int which = -1;
        for (int k = 0; k < (int)(sizeof k_names / sizeof k_names[0]); k++)
            if (strcmp(argv[i], k_names[k]) == 0) which = k;
        if (which < 0) return bad(std::string("unknown option '") + argv[i] + "'");
        // An empty value is refused like a missing one, so main can read an empty string in c as
        // "not given". A value that looks like an option is still taken: "--mod --verbose" sets
        // the mod to "--verbose".
        if (i + 1 >= argc || !argv[i + 1][0]) return bad(std::string(k_names[which]) + " needs a value");
        const char* v = argv[++i];
        // The order must match k_names: index 0 is --plugins and index 6 is --only. Index 7,
        // --timeout, has no string target and falls through to the number parsing, so a new text
        // option goes before it and moves the 7 below.
        std::string* dst[] = {&c->opt.plugin_dir, &c->opt.mods_dir, &c->opt.config_dir, &c->scenario, &c->mod,
                              &c->junit,          &c->only};
        if (which < 7) {
            *dst[which] = v;
            continue;
        }
        char* end = nullptr;
        errno = 0;
        c->timeout = strtod(v, &end);
        // The whole value must be a number: "5s" leaves *end at 's', "1e999" sets errno, and "inf"
        // or "nan" parse but are not finite.
        if (errno || *end || !std::isfinite(c->timeout) || c->timeout <= 0)
            return bad(std::string("--timeout: '") + v + "' is not a positive number of seconds");
    }
    if (c->opt.plugin_dir.empty() || !plat_is_dir(c->opt.plugin_dir.c_str()))
        return bad("--plugins DIR (a folder) is required");
    if (c->opt.mods_dir.empty() || !plat_is_dir(c->opt.mods_dir.c_str()))
        return bad("--mods DIR (a folder) is required");
    return 0;
}

// A scratch copy of the mods folder in a new folder below the system's temporary
// folder: the mod folders and files, not what the plug-ins write there (names that
// start with '_': save data, generated textures, saved looks) nor session files.
bool make_scratch(const std::string& mods, std::string* out, std::string* why) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        *why = "no temporary folder: " + ec.message();
        return false;
    }
    fs::path dir;
    // create_directory returns false without an error when the name is already taken, so another
    // random name is tried, up to 16 times. If no random bytes can be had, the loop ends and dir
    // stays empty.
    for (int tries = 0; tries < 16 && dir.empty(); tries++) {
        uint8_t raw[8];
        if (plat_random_bytes(raw, sizeof raw) != 0) break;
        char name[40];
        snprintf(name, sizeof name, "qvhost-test-%02x%02x%02x%02x%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3],
                 raw[4], raw[5], raw[6], raw[7]);
        if (fs::create_directory(base / name, ec) && !ec) dir = base / name;
    }
    if (dir.empty()) {
        *why = "cannot create a folder in " + base.string();
        return false;
    }
    *out = dir.string();
    // *out is already set here, so after a failed copy the caller knows which partial folder to
    // remove. If the mods folder cannot be opened, ec is set, the loop body never runs and the
    // check after the loop reports it.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(mods), ec)) {
        std::string name = e.path().filename().string();
        // The filter sees top-level names only; whatever lies deeper comes along with its folder
        // through the recursive copy.
        if (name.empty() || name[0] == '_' || name == "livelink.json" || name == "modapi_debug.json") continue;
        // Symbolic links are copied as links, not followed.
        fs::copy(e.path(), dir / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) break;
    }
    if (ec) *why = "cannot copy " + mods + ": " + ec.message();
    return !ec;
}

// Texts name the scratch copy (or, with --in-place, the folder itself); the author reads
// each path under the folder as given to --mods, without a doubled separator after it,
// and with the separator that folder uses ('\\' only when it has no '/').
std::string unscratched(const std::string& t, const std::string& scratch, const std::string& mods) {
    // Worked example: scratch "/tmp/q", mods "my/", text "/tmp/q/a/tests/x.lua:3: boom". The match
    // ends at p = 6 on a '/', root "my/" is written, the separator is skipped, "a/tests/x.lua" is
    // copied up to the ':', and the rest follows unchanged: "my/a/tests/x.lua:3: boom".
    const std::string& from = scratch.empty() ? mods : scratch;
    if (from.empty()) return t;
    auto is_sep = [](char ch) { return ch == '/' || ch == '\\'; };
    char sep = mods.find('\\') != std::string::npos && mods.find('/') == std::string::npos ? '\\' : '/';
    // Trailing separators are cut down and exactly one is put back, so "my//" gives "my/". A lone
    // "/" and the one after a drive colon, as in "C:\", stay, because without them the path would
    // mean something else.
    std::string root = mods, out;
    while (root.size() > 1 && is_sep(root.back()) && root[root.size() - 2] != ':') root.pop_back();
    if (!is_sep(root.back())) root += sep;
    size_t at = 0;
    for (size_t hit; (hit = t.find(from, at)) != std::string::npos;) {
        size_t p = hit + from.size();
        // With from "/tmp/q", the text "/tmp/q2/x" also matches, but the next character '2' is no
        // separator, so that piece is copied as it is and the search goes on behind it.
        if (p < t.size() && !is_sep(t[p]) && !is_sep(from.back())) {  // another folder that starts alike
            out += t.substr(at, p - at);
            at = p;
            continue;
        }
        out += t.substr(at, hit - at) + root;
        while (p < t.size() && is_sep(t[p])) p++;
        // A path is taken to end at white space, a colon or a quote; only up to there are
        // separators converted, so slashes in the rest of a message stay as they were.
        for (; p < t.size() && !strchr(" \t\n:\"'", t[p]); p++) out += is_sep(t[p]) ? sep : t[p];
        at = p;
    }
    return out + t.substr(at);
}

// The new text is built completely in a separate string before snprintf writes into the same
// buffer. A result longer than size - 1 characters is cut.
void unscratch(char* text, size_t size, const std::string& scratch, const std::string& mods) {
    snprintf(text, size, "%s", unscratched(text, scratch, mods).c_str());
}

// "tests/x.lua" of a record's file (its path below the mod folder).
std::string rel_file(const zqvg_modtest_record& r) {
    // "/m/a/tests/x.lua" becomes "tests/x.lua"; the last "/tests/" counts, so a parent folder of
    // that name does no harm. A path without it comes back whole, and main uses that to recognise
    // records that do not belong to a test file.
    std::string f = r.file;
    for (char& ch : f)
        if (ch == '\\') ch = '/';
    size_t at = f.rfind("/tests/");
    return at == std::string::npos ? f : f.substr(at + 1);
}

// What a case is called in the output: the file, or "file: name".
std::string title(const zqvg_modtest_record& r) {
    std::string rel = rel_file(r);
    return rel == r.name ? rel : rel + ": " + r.name;
}

void xml_text(std::string* out, const char* s) {
    for (; *s; s++) {
        // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 sequences, from comparing as
        // less than 0x20 and turning into spaces where char is signed.
        unsigned char ch = (unsigned char)*s;
        switch (ch) {
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '&': *out += "&amp;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&apos;"; break;
        default:
            if (ch < 0x20 && ch != '\n' && ch != '\t') *out += ' ';  // not allowed in XML 1.0
            else out->push_back((char)ch);
        }
    }
}

// The leading space lets calls be joined directly behind a tag name or behind one another.
std::string attr(const char* name, const std::string& value) {
    std::string out = std::string(" ") + name + "=\"";
    xml_text(&out, value.c_str());
    return out + "\"";
}

std::string seconds_text(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

struct counts {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    double time = 0;
    // Each comparison adds 0 or 1, so a case raises at most one of the three status counters; a
    // passed one shows up only in tests and time.
    void add(const zqvg_modtest_record& r) {
        tests++;
        failures += r.status == ZQVG_MODTEST_FAILED;
        errors += r.status == ZQVG_MODTEST_ERROR;
        skipped += r.status == ZQVG_MODTEST_SKIPPED;
        time += r.seconds;
    }
    std::string attrs() const {
        return attr("tests", std::to_string(tests)) + attr("failures", std::to_string(failures)) +
               attr("errors", std::to_string(errors)) + attr("skipped", std::to_string(skipped)) +
               attr("time", seconds_text(time));
    }
};

// JUnit XML: one testsuite per mod, one testcase per case.
std::string junit_xml(const std::vector<zqvg_modtest_record>& recs) {
    // Mod names in order of first appearance, so the suites keep the order of the records even
    // when the cases of several mods are interleaved.
    std::vector<std::string> mods;
    counts all;
    for (const zqvg_modtest_record& r : recs) {
        bool seen = false;
        for (const std::string& m : mods) seen = seen || m == r.mod;
        if (!seen) mods.push_back(r.mod);
        all.add(r);
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites" + attr("name", "qvhost test") + all.attrs() + ">\n";
    for (const std::string& m : mods) {
        counts c;
        for (const zqvg_modtest_record& r : recs)
            if (m == r.mod) c.add(r);
        x += "  <testsuite" + attr("name", m) + c.attrs() + ">\n";
        for (const zqvg_modtest_record& r : recs) {
            if (m != r.mod) continue;
            std::string cls = m + "." + rel_file(r);
            x += "    <testcase" + attr("name", r.name) + attr("classname", cls) + attr("file", r.file) +
                 attr("line", std::to_string(r.line)) + attr("time", seconds_text(r.seconds)) + ">\n";
            static const char* const k_child[] = {nullptr, "failure", "error", "skipped"};
            // The status is used as an index: 0 has no child element, and a value outside 0 to 3
            // is written as an error rather than read past the table.
            const char* child = r.status >= 0 && r.status < 4 ? k_child[r.status] : "error";
            if (child) {
                // The attribute carries only the first line of the message; the full text goes
                // into the element body, except for a skipped case, which has no body.
                std::string first = r.message;
                first = first.substr(0, first.find('\n'));
                x += std::string("      <") + child + attr("message", first);
                if (r.status == ZQVG_MODTEST_SKIPPED) {
                    x += "/>\n";
                } else {
                    x += attr("type", child) + ">";
                    xml_text(&x, r.message);
                    x += std::string("</") + child + ">\n";
                }
            }
            if (r.log[0]) {
                x += "      <system-out>";
                xml_text(&x, r.log);
                x += "</system-out>\n";
            }
            x += "    </testcase>\n";
        }
        x += "  </testsuite>\n";
    }
    x += "</testsuites>\n";
    return x;
}

// Each line of a mod's text, escaped as in the log, after the prefix.
void print_lines(const char* prefix, const char* text) {
    // A final newline ends the last line instead of starting an empty one: "a\nb\n" prints two
    // lines, "a\n\nb" three, and an empty text none.
    for (const char* p = text; *p;) {
        const char* e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        printf("%s%s\n", prefix, qv_log_string(p, n).c_str());
        p += n + (e ? 1 : 0);
    }
}

}  // namespace

int qvhost_test_main(int argc, char** argv) {
    test_cli c;
    int rc = parse(argc, argv, &c);
    if (rc) return rc;
    session_scenario* scenario = nullptr;
    if (!c.scenario.empty()) {
        scenario = qvhost_scenario_new();
        if (qvhost_load_scenario(c.scenario, scenario)) {
            qvhost_scenario_free(scenario);
            return 2;
        }
    }
    // opt.mods_dir is about to point at the scratch copy, so the folder as typed is kept for the
    // texts shown to the user.
    std::string mods_given = c.opt.mods_dir, scratch, why;
    if (!c.in_place) {
        if (!make_scratch(mods_given, &scratch, &why)) {
            fprintf(stderr, "qvhost test: %s\n", why.c_str());
            std::error_code ec;
            if (!scratch.empty()) fs::remove_all(scratch, ec);
            qvhost_scenario_free(scenario);
            return 1;
        }
        c.opt.mods_dir = scratch;
    }
    // the script-mod host runs the tests when its key `test` names the mods
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST", c.mod.empty() ? "*" : c.mod.c_str());
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST_ONLY", c.only.empty() ? nullptr : c.only.c_str());
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST_FIXTURES", c.in_place ? nullptr : "1");
    c.opt.quiet = !c.verbose;
    if (host_create(&c.opt) != HOST_OK) {
        fprintf(stderr, "qvhost test: the host could not start\n");
        qvhost_scenario_free(scenario);
        return 1;
    }
    // The game parts need a current host, so this follows host_create; the service lookup below
    // has to wait until the plug-ins are loaded.
    sim_game_install(scenario, 0);
    host_load_plugins();
    const auto* svc = (const zqvg_modtest_service*)host_service_find(ZQVG_MODTEST_SERVICE, ZQVG_MODTEST_VERSION);
    int32_t passed = 0, failed = 0;
    bool finished = false, ended = false;
    std::string unfinished;
    if (svc) {
        double start = (double)plat_perf_counter() / (double)plat_perf_frequency();
        // The end is tested before each frame, and the clock is real time counted from after
        // loading. The limit is compared between frames, so a frame that has begun is run out
        // first.
        while (!(finished = svc->finished(&passed, &failed) == 1)) {
            double now = (double)plat_perf_counter() / (double)plat_perf_frequency();
            if (now - start > c.timeout) break;
            if (host_stop_requested() || host_run_frames(1, false) == 0) {
                // No frame ran or a stop was requested. The service is asked once more, because
                // the last frame may have completed the tests; only if it did not does this count
                // as an early end.
                ended = !(finished = svc->finished(&passed, &failed) == 1);
                break;
            }
        }
        if (!finished) {
            char names[4096];
            // The names come as consecutive null-terminated strings closed by an empty one, hence
            // the step of strlen + 1.
            if (svc->running(names, sizeof names) > 0)
                for (const char* p = names; *p; p += strlen(p) + 1) unfinished += std::string(" ") + p;
        }
    }
    std::vector<zqvg_modtest_record> recs;
    if (svc) {
        zqvg_modtest_record r;
        // Indices run from 0 until record returns non-zero. Each record is copied by value, so
        // recs stays usable after the service has gone.
        for (int32_t i = 0; svc->record(i, &r) == 0; i++) {
            unscratch(r.file, sizeof r.file, scratch, mods_given);
            unscratch(r.message, sizeof r.message, scratch, mods_given);
            unscratch(r.log, sizeof r.log, scratch, mods_given);
            recs.push_back(r);
        }
    }
    // a mod that did not load, or tests that did not end: the log's error lines say why
    bool problem = !finished || !svc;
    // rfind with position 0 is a prefix test. A record outside a tests folder keeps its whole path
    // in rel_file and so sets problem.
    for (const zqvg_modtest_record& r : recs) problem = problem || rel_file(r).rfind("tests/", 0) != 0;
    if (problem && !c.verbose)
        for (const std::string& line : host_log_lines())
            if (line.rfind("error ", 0) == 0) {
                printf("%s\n", unscratched(line, scratch, mods_given).c_str());
            }
    // The scenario was handed to sim_game_install, so it is freed only after the host has shut
    // down; the scratch folder, which the plug-ins use, is removed later still.
    host_shutdown();
    qvhost_scenario_free(scenario);
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST", nullptr);
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST_ONLY", nullptr);
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST_FIXTURES", nullptr);
    if (!scratch.empty()) {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    static const char* const k_word[] = {"PASS", "FAIL", "ERROR", "SKIP"};
    int skipped = 0;
    for (const zqvg_modtest_record& r : recs) {
        const char* word = r.status >= 0 && r.status < 4 ? k_word[r.status] : "ERROR";
        // The service reports only passed and failed, so skipped cases are counted from the
        // records.
        skipped += r.status == ZQVG_MODTEST_SKIPPED;
        if (r.status == ZQVG_MODTEST_SKIPPED) {
            std::string why = qv_log_string(r.message, strlen(r.message));
            printf("%s %s: %s%s%s%s\n", word, r.mod, qv_log_string(title(r).c_str(), title(r).size()).c_str(),
                   why.empty() ? "" : " (", why.c_str(), why.empty() ? "" : ")");
            continue;
        }
        printf("%s %s: %s (%.2f s)\n", word, r.mod, qv_log_string(title(r).c_str(), title(r).size()).c_str(),
               r.seconds);
        if (r.status == ZQVG_MODTEST_PASSED) continue;
        print_lines("", r.message);
        if (r.log[0] && !c.verbose) {
            printf("  log of %s:\n", qv_log_string(title(r).c_str(), title(r).size()).c_str());
            print_lines("  | ", r.log);
        }
    }
    std::string stop_text;
    if (!svc) {
        printf("qvhost test: the script-mod host did not start (no zqvg_mod_modapi in the plug-in folder, or no "
               "mods)\n");
    } else if (!finished) {
        char head[96];
        if (ended) snprintf(head, sizeof head, "the game ended while these tests still waited:");
        else snprintf(head, sizeof head, "the tests did not finish within %g s:", c.timeout);
        stop_text = head + unfinished;
        printf("qvhost test: %s\n", stop_text.c_str());
        // An unfinished run counts as one failure: 3 passed and 0 failed at the time-out gives "3
        // passed, 1 failed".
        failed++;
    }
    bool any_failed = failed > 0 || !finished;
    if (!c.junit.empty()) {
        // An extra record brings the early end into the XML too, where it appears as an error in a
        // suite named "qvhost". The memset leaves its log empty and its line and time 0.
        if (!finished && svc) {
            zqvg_modtest_record r;
            memset(&r, 0, sizeof r);
            snprintf(r.mod, sizeof r.mod, "qvhost");
            snprintf(r.file, sizeof r.file, "%s", mods_given.c_str());
            snprintf(r.name, sizeof r.name, "%s", ended ? "the game ended" : "time-out");
            r.status = ZQVG_MODTEST_ERROR;
            snprintf(r.message, sizeof r.message, "%s", stop_text.c_str());
            recs.push_back(r);
        }
        std::string xml = junit_xml(recs);
        if (plat_write_file_atomic(c.junit.c_str(), xml.data(), xml.size()) != 0) {
            fprintf(stderr, "qvhost test: cannot write %s\n", c.junit.c_str());
            // A report that cannot be written makes the exit code 1 but leaves the printed counts
            // alone.
            any_failed = true;
        }
    }
    if (skipped) printf("%d passed, %d failed, %d skipped\n", (int)passed, (int)failed, skipped);
    else printf("%d passed, %d failed\n", (int)passed, (int)failed);
    return (any_failed || !svc) ? 1 : 0;
}
