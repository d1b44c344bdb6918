// qvhost_test.cpp - "qvhost test": loads the plug-ins and mods, plays the scenario (or the
// default session) and has the script-mod host run each mod's tests/*.lua; prints each
// failed assertion as "file:line: message" and the summary "N passed, N failed".
// Exit codes: 0 all passed, 1 any failed (or the tests did not finish), 2 bad options.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "log_text.h"
#include "modtest.h"
#include "qvhost.h"
#include "sim_game.h"
#include "platform/platform.h"

namespace {

struct test_cli {
    host_options opt;
    std::string scenario, mod, junit;
    double timeout = 60;
};

int bad(const std::string& msg) {
    fprintf(stderr, "qvhost test: %s\nrun 'qvhost --help' for the options\n", msg.c_str());
    return 2;
}

int parse(int argc, char** argv, test_cli* c) {
    static const char* const k_names[] = {"--plugins", "--mods",  "--config", "--scenario",
                                          "--mod",     "--junit", "--timeout"};
    for (int i = 2; i < argc; i++) {
        int which = -1;
        for (int k = 0; k < (int)(sizeof k_names / sizeof k_names[0]); k++)
            if (strcmp(argv[i], k_names[k]) == 0) which = k;
        if (which < 0) return bad(std::string("unknown option '") + argv[i] + "'");
        if (i + 1 >= argc || !argv[i + 1][0]) return bad(std::string(k_names[which]) + " needs a value");
        const char* v = argv[++i];
        std::string* dst[] = {&c->opt.plugin_dir, &c->opt.mods_dir, &c->opt.config_dir,
                              &c->scenario,       &c->mod,          &c->junit};
        if (which < 6) {
            *dst[which] = v;
            continue;
        }
        char* end = nullptr;
        errno = 0;
        c->timeout = strtod(v, &end);
        if (errno || *end || !std::isfinite(c->timeout) || c->timeout <= 0)
            return bad(std::string("--timeout: '") + v + "' is not a positive number of seconds");
    }
    if (c->opt.plugin_dir.empty() || !plat_is_dir(c->opt.plugin_dir.c_str()))
        return bad("--plugins DIR (a folder) is required");
    if (c->opt.mods_dir.empty() || !plat_is_dir(c->opt.mods_dir.c_str()))
        return bad("--mods DIR (a folder) is required");
    return 0;
}

void xml_text(std::string* out, const char* s) {
    for (; *s; s++) {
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

// One testsuite per mod, one testcase per assertion (named file:line).
std::string junit_xml(const std::vector<zqvg_modtest_record>& recs) {
    std::vector<std::string> mods;
    for (const zqvg_modtest_record& r : recs) {
        bool seen = false;
        for (const std::string& m : mods) seen = seen || m == r.mod;
        if (!seen) mods.push_back(r.mod);
    }
    int failed_all = 0;
    for (const zqvg_modtest_record& r : recs) failed_all += r.ok ? 0 : 1;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"qvhost test\" tests=\"" + std::to_string(recs.size()) + "\" failures=\"" +
         std::to_string(failed_all) + "\">\n";
    for (const std::string& m : mods) {
        int n = 0, failed = 0;
        for (const zqvg_modtest_record& r : recs)
            if (m == r.mod) n++, failed += r.ok ? 0 : 1;
        x += "  <testsuite name=\"";
        xml_text(&x, m.c_str());
        x += "\" tests=\"" + std::to_string(n) + "\" failures=\"" + std::to_string(failed) + "\">\n";
        for (const zqvg_modtest_record& r : recs) {
            if (m != r.mod) continue;
            std::string name = std::string(r.file) + ":" + std::to_string(r.line);
            x += "    <testcase classname=\"";
            xml_text(&x, m.c_str());
            x += "\" name=\"";
            xml_text(&x, name.c_str());
            if (r.ok) {
                x += "\"/>\n";
                continue;
            }
            x += "\">\n      <failure message=\"";
            xml_text(&x, r.message);
            x += "\">";
            xml_text(&x, (name + ": " + r.message).c_str());
            x += "</failure>\n    </testcase>\n";
        }
        x += "  </testsuite>\n";
    }
    x += "</testsuites>\n";
    return x;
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
    // the script-mod host runs the tests when its key `test` names the mods
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST", c.mod.empty() ? "*" : c.mod.c_str());
    c.opt.quiet = true;
    if (host_create(&c.opt) != HOST_OK) {
        fprintf(stderr, "qvhost test: the host could not start\n");
        qvhost_scenario_free(scenario);
        return 1;
    }
    sim_game_install(scenario, 0);
    host_load_plugins();
    const auto* svc = (const zqvg_modtest_service*)host_service_find(ZQVG_MODTEST_SERVICE, ZQVG_MODTEST_VERSION);
    int32_t passed = 0, failed = 0;
    bool finished = false;
    std::string unfinished;
    if (svc) {
        double start = (double)plat_perf_counter() / (double)plat_perf_frequency();
        while (!(finished = svc->finished(&passed, &failed) == 1)) {
            double now = (double)plat_perf_counter() / (double)plat_perf_frequency();
            if (now - start > c.timeout || host_stop_requested() || host_run_frames(1, false) == 0) break;
        }
        if (!finished) {
            char names[4096];
            if (svc->running(names, sizeof names) > 0)
                for (const char* p = names; *p; p += strlen(p) + 1) unfinished += std::string(" ") + p;
        }
    }
    std::vector<zqvg_modtest_record> recs;
    if (svc) {
        zqvg_modtest_record r;
        for (int32_t i = 0; svc->record(i, &r) == 0; i++) recs.push_back(r);
    }
    // the error lines of the log explain a mod that did not load
    bool any_failed = failed > 0 || !finished;
    if (any_failed)
        for (const std::string& line : host_log_lines())
            if (line.rfind("error ", 0) == 0) printf("%s\n", line.c_str());
    host_shutdown();
    qvhost_scenario_free(scenario);
    plat_setenv("PS3MOD_ZQVG_MOD_MODAPI_TEST", nullptr);

    // a mod's texts one line each, as in the log
    for (const zqvg_modtest_record& r : recs) {
        if (r.ok) continue;
        std::string file = qv_log_string(r.file, strlen(r.file)), msg = qv_log_string(r.message, strlen(r.message));
        if (r.line > 0) printf("%s:%d: %s\n", file.c_str(), (int)r.line, msg.c_str());
        else printf("%s: %s\n", file.c_str(), msg.c_str());
    }
    if (!svc)
        printf(
            "qvhost test: the script-mod host did not start (no zqvg_mod_modapi in the plug-in folder, or no mods)\n");
    else if (!finished) {
        printf("qvhost test: the tests did not finish within %g s:%s\n", c.timeout, unfinished.c_str());
        failed++;
    }
    if (!c.junit.empty()) {
        if (!finished && svc) {
            zqvg_modtest_record r;
            memset(&r, 0, sizeof r);
            snprintf(r.mod, sizeof r.mod, "qvhost");
            snprintf(r.file, sizeof r.file, "%s", c.opt.mods_dir.c_str());
            snprintf(r.message, sizeof r.message, "the tests did not finish within %g s:%s", c.timeout,
                     unfinished.c_str());
            recs.push_back(r);
        }
        std::string xml = junit_xml(recs);
        if (plat_write_file_atomic(c.junit.c_str(), xml.data(), xml.size()) != 0) {
            fprintf(stderr, "qvhost test: cannot write %s\n", c.junit.c_str());
            any_failed = true;
        }
    }
    printf("%d passed, %d failed\n", (int)passed, (int)failed);
    return (any_failed || !svc) ? 1 : 0;
}
