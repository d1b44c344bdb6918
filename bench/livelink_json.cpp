// livelink_json.cpp - the live link's JSON reader beside RapidJSON's default parser on the
// same documents, in interleaved rounds (5 rounds, median; the range of the rounds is
// printed): a mixed set of editor requests (ten typical lines and 100,000 generated ones of
// every kind), and the ten typical lines and a large debug.lines alone.
// Target on the mixed set: at least RapidJSON's speed.
#include "ll_json.h"
#include "side_by_side.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds one large request by hand. Every eighth number from index 6 is the colour; %.9g rounds it
// to 4.27819034e+09, so this line also makes the parsers read exponent form. The others are plain
// decimals, starting at -2500 / 3 = -833.333333.
std::string debug_lines_request() {
    // 20 segments of 8 numbers: x0 y0 z0 x1 y1 z1 colour width = 160 numbers.
    std::string s = "{\"op\":\"debug.lines\",\"id\":41,\"lines\":[";
    char tmp[64];
    for (int i = 0; i < 160; i++) {
        double v = (i % 8 == 6) ? 4278190335.0 : (i * 37.125 - 2500.0) / 3.0;
        snprintf(tmp, sizeof tmp, "%s%.9g", i ? "," : "", v);
        s += tmp;
    }
    return s + "],\"ttl_s\":2.5}";
}

const std::vector<std::string>& mixed_requests() {
    // Built on the first call and shared by reference afterwards, so main copies it before
    // appending.
    static const std::vector<std::string> lines = {
        "{\"op\":\"hello\",\"id\":1,\"token\":\"9f2c4e6a8b0d1f3e5a7c9b1d3f5e7a9c0b2d4f6e8a0c2e4b6d8f0a2c4e6b8d0f\","
        "\"client\":\"level editor\"}",
        "{\"op\":\"ping\",\"id\":2}",
        "{\"op\":\"subscribe\",\"id\":3,\"skater\":60,\"camera\":true,\"log\":true,\"level\":true}",
        "{\"op\":\"skater.get\",\"id\":4}",
        "{\"op\":\"skater.set\",\"id\":5,\"pos\":[1532.25,-87.5,20481.125],\"yaw_deg\":-92.5,\"stop\":true}",
        "{\"op\":\"cam.set\",\"id\":6,\"pos\":[120.5,340.25,-995.75],\"rot\":[0.996194698,0,-0.0871557427,0,1,0,"
        "0.0871557427,0,0.996194698],\"fov_deg\":72,\"lerp_s\":0.25}",
        "{\"op\":\"mem.read\",\"id\":7,\"addr\":\"0x0089A3F0\",\"len\":256}",
        "{\"op\":\"qb.run\",\"id\":8,\"script\":\"create_panel_message\",\"params\":{\"text\":\"Live link \\u2713\","
        "\"id\":\"editor_msg\",\"pos\":[320,40],\"time\":2000,\"style\":\"panel_message_generic_loss\"}}",
        "{\"op\":\"reload\",\"id\":9,\"what\":\"textures\"}",
        debug_lines_request(),
    };
    return lines;
}

// 100,000 generated requests of every kind, with varied ids, numbers, texts and sizes,
// so the parser meets each line once per pass (caches see the data cold) instead of
// the same ten lines.
const std::vector<std::string>& generated_requests() {
    // Filled once; later calls return the same vector. main relies on this when it takes begin()
    // and end() from two separate calls.
    static std::vector<std::string> lines;
    if (!lines.empty()) return lines;
    uint32_t seed = 12345;
    // Linear congruential step modulo 2^32 with a fixed seed, so a build produces the same lines
    // every run. The shift drops the low bits, which repeat with short periods, and leaves 24
    // bits: no result exceeds 16777215, however large n is. The first call gives seed 87628868,
    // then 342300, and 342300 % 10 = 0 makes request 1 a ping.
    auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // Yields -1000000 to 1000000 divided by 1 to 64. The smallest nonzero size is 1/64 = 0.015625,
    // so %.9g never switches to exponent form here.
    auto num = [&]() {
        char t[32];
        snprintf(t, sizeof t, "%.9g", ((double)rnd(2000001) - 1000000.0) / (1 + rnd(64)));
        return std::string(t);
    };
    auto vec = [&](int n) {
        std::string v = "[";
        for (int i = 0; i < n; i++) v += (i ? "," : "") + num();
        return v + "]";
    };
    static const char* scripts[] = {"create_panel_message", "skater_reset",    "goal_start",
                                    "change_level",         "set_time_of_day", "spawn_ped"};
    // Pasted between quotes as they stand, so each entry must already be escaped as JSON. The
    // counts 7 here and 6 for scripts are repeated in the rnd calls that index them.
    static const char* words[] = {
        "kickflip", "grind \\\\ rail", "caf\\u00e9 ledge", "line\\nbreak", "\\\"quoted\\\"", "\\u2713 done", "vert"};
    lines.reserve(100000);
    for (int id = 1; id <= 100000; id++) {
        std::string l = "{\"op\":";
        std::string ids = ",\"id\":" + std::to_string(id);
        // Ten equally likely values: qb.run holds two of them, about a fifth of the lines, and
        // reload takes the remaining 9 through default.
        switch (rnd(10)) {
        case 0: l += "\"ping\"" + ids + "}"; break;
        case 1: l += "\"skater.get\"" + ids + "}"; break;
        case 2:
            l += "\"skater.set\"" + ids + ",\"pos\":" + vec(3) + ",\"yaw_deg\":" + num() +
                 (rnd(2) ? ",\"stop\":true}" : "}");
            break;
        case 3:
            l += "\"cam.set\"" + ids + ",\"pos\":" + vec(3) + ",\"rot\":" + vec(9) +
                 ",\"fov_deg\":" + std::to_string(50 + rnd(60)) + ",\"lerp_s\":" + num() + "}";
            break;
        case 4: {
            char a[16];
            // Multiples of 4 from 0x00400000 to 0x043FFFFC; ten characters and the terminator fit
            // in a.
            snprintf(a, sizeof a, "0x%08X", 0x00400000u + rnd(0x1000000) * 4);
            l += "\"mem.read\"" + ids + ",\"addr\":\"" + a + "\",\"len\":" + std::to_string(4 + rnd(4096)) + "}";
            break;
        }
        case 5:
        case 6: {
            l += "\"qb.run\"" + ids + ",\"script\":\"" + scripts[rnd(6)] + "\",\"params\":{";
            int n = 1 + (int)rnd(6);
            for (int i = 0; i < n; i++) {
                l += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":";
                switch (rnd(4)) {
                case 0: l += num(); break;
                case 1: l += std::string("\"") + words[rnd(7)] + "\""; break;
                case 2: l += vec(2 + (int)rnd(3)); break;
                default: l += rnd(2) ? "true" : "null"; break;
                }
            }
            l += "}}";
            break;
        }
        case 7: {
            l += "\"debug.lines\"" + ids + ",\"lines\":[";
            int segs = 1 + (int)rnd(40);
            // The colour is written as whole digits, unlike in debug_lines_request, and stays
            // below 2^24 because of rnd. One to 40 segments give 8 to 320 numbers.
            for (int i = 0; i < segs * 8; i++)
                l += (i ? "," : "") + (i % 8 == 6 ? std::to_string(rnd(0xFFFFFFFFu)) : num());
            l += "],\"ttl_s\":" + num() + "}";
            break;
        }
        case 8:
            l += "\"subscribe\"" + ids + ",\"skater\":" + std::to_string(rnd(61)) + ",\"camera\":true,\"log\":false}";
            break;
        default: l += "\"reload\"" + ids + ",\"what\":\"" + (rnd(2) ? "textures" : "scripts") + "\"}"; break;
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

size_t bytes_of(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.size();
    return n;
}

// Storing to a volatile is a visible effect, which keeps the compiler from dropping the parse
// results as unused.
volatile int g_sink;

// Each line gets a fresh document that is freed inside the loop, so the time covers building and
// releasing it. parse_rapidjson pays the same through its destructor.
void parse_ours(const std::vector<std::string>& lines) {
    int rc = 0;
    for (const std::string& l : lines) {
        ll_json_doc doc;
        rc |= ll_json_parse(&doc, l.data(), l.size());
        ll_json_free(&doc);
    }
    g_sink = rc;
}

void parse_rapidjson(const std::vector<std::string>& lines) {
    int bad = 0;
    for (const std::string& l : lines) {
        rapidjson::Document doc;
        doc.Parse(l.data(), l.size());
        bad |= doc.HasParseError();
    }
    g_sink = bad;
}

// Both parsers must read every line.
bool all_parse(const std::vector<std::string>& lines) {
    // Runs untimed before the rounds, so that neither parser can look fast by giving up early on a
    // line. The document is freed before the check, which keeps the early return from leaking it.
    for (const std::string& l : lines) {
        ll_json_doc doc;
        int rc = ll_json_parse(&doc, l.data(), l.size());
        ll_json_free(&doc);
        rapidjson::Document rd;
        rd.Parse(l.data(), l.size());
        if (rc != 0 || rd.HasParseError()) {
            printf("not parsed: %s\n", l.c_str());
            return false;
        }
    }
    return true;
}

// reps passes over the set make one round's sample.
bool compare(const char* name, const std::vector<std::string>& lines, int reps, bool has_target) {
    if (!all_parse(lines)) return false;
    // Results are read by position: t[0] is ll_json, t[1] RapidJSON. Swapping the lambdas would
    // invert the ratio.
    std::vector<sbs_time> t = sbs_rounds({[&] { parse_ours(lines); }, [&] { parse_rapidjson(lines); }}, 5, reps);
    // n and mb describe a single pass, with mb in units of 10^6 bytes. The ratio divides
    // RapidJSON's time by ours, so above 1 means ll_json is faster: 0.30 s against 0.20 s is 1.5
    // x.
    double n = (double)lines.size(), mb = bytes_of(lines) / 1e6, ratio = t[1].median_s / t[0].median_s;
    char what[320];
    // The range pairs opposite extremes, so it is the widest the rounds allow, not a per-round
    // ratio. With ours at 0.18-0.22 s and RapidJSON at 0.28-0.32 s it prints 1.27-1.78 x.
    snprintf(what, sizeof what,
             "ll_json %.0f requests/s (%.0f MB/s), rapidjson %.0f requests/s (%.0f MB/s) = %.2f x its speed "
             "(rounds %.2f-%.2f x)",
             n / t[0].median_s, mb / t[0].median_s, n / t[1].median_s, mb / t[1].median_s, ratio,
             t[1].min_s / t[0].max_s, t[1].max_s / t[0].min_s);
    if (!has_target) {
        printf("%s: %s\n", name, what);
        return true;
    }
    return sbs_verdict(name, what, ">= 1 x", ratio >= 1.0);
}

}  // namespace

int main() {
    std::vector<std::string> mixed = mixed_requests();
    mixed.insert(mixed.end(), generated_requests().begin(), generated_requests().end());
    // reps makes up for small sets: one pass here is 100,010 parses, while the next two calls make
    // 20,000 each per sample (10 lines x 2000, 1 line x 20000).
    compare("live-link JSON reader, mixed editor requests", mixed, 1, true);
    compare("live-link JSON reader, ten typical requests", mixed_requests(), 2000, false);
    compare("live-link JSON reader, one large debug.lines", {debug_lines_request()}, 20000, false);
    return 0;
}
