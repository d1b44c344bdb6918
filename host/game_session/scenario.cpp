// scenario.cpp - the scenario timeline: one action a line, "<frame> <action> [arguments]".
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "game_session.h"
#include "scenario_read.h"
#include "host.h"
#include "ll_json.h"

// Turns scenario text into a list of actions whose frames never decrease. The parse loop cuts the
// text into lines, reads the frame and the action name, finds the name's row in the action table
// and hands the rest of the line to that row's reader. The reader stores its arguments in text,
// text2 and num, or returns what is wrong. The first bad line ends the parse and leaves the
// caller's scenario unchanged.
extern "C" const char gs_default_session[];

namespace {

const char* skip_blank(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// The next blank-separated word of *p.
std::string word(const char** p) {
    // Leaves *p on the blank or terminator after the word. At the end of the text the result is
    // empty, which the readers use both to spot a missing argument and to refuse an extra one.
    const char* s = skip_blank(*p);
    const char* e = s;
    while (*e && *e != ' ' && *e != '\t') e++;
    *p = e;
    return std::string(s, (size_t)(e - s));
}

bool to_u64(const std::string& s, uint64_t max, uint64_t* out) {
    // strtoull itself would accept leading blanks and a sign, and turn "-1" into a huge value, so
    // the first character has to be a digit.
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

bool to_num(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // *end refuses trailing characters as in "1.5s", errno an overflow such as 1e999, and isfinite
    // the words "inf" and "nan", which strtod accepts.
    if (errno || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool is_name(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    // The cast matters: isalnum is undefined for a negative char, which a non-ASCII byte can be.
    for (char c : s)
        if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

}  // namespace

// ---- readers of action arguments ------------------------------------------------------

static std::string bad(const session_action* a, const char* why) {
    return std::string(why) + " (" + a->row->usage + ")";
}

std::string sa_read_none(const char* rest, session_action* a) {
    return word(&rest).empty() ? "" : bad(a, "takes no arguments");
}

std::string sa_read_name(const char* rest, session_action* a) {
    a->text = word(&rest);
    return is_name(a->text) && word(&rest).empty() ? "" : bad(a, "needs one name");
}

std::string sa_read_name_points(const char* rest, session_action* a) {
    uint64_t pts = 0;
    a->text = word(&rest);
    std::string n = word(&rest);
    // The limit keeps the count within a signed 32-bit integer, which the double in num holds
    // exactly.
    if (a->text.empty() || !to_u64(n, 0x7FFFFFFF, &pts) || !word(&rest).empty())
        return bad(a, "needs a name and a points count");
    a->num[0] = (double)pts;
    return "";
}

std::string sa_read_choice(const char* rest, session_action* a, const char* const* choices, const char* why) {
    a->text = word(&rest);
    // An extra word skips the search, so it gets the same message as an unknown choice.
    if (word(&rest).empty())
        for (const char* const* c = choices; *c; c++)
            if (a->text == *c) return "";
    return bad(a, why);
}

std::string sa_read_id_text(const char* rest, session_action* a) {
    uint64_t id = 0;
    std::string w = word(&rest);
    // The text keeps its inner blanks: "7 Big Gap" gives id 7 and "Big Gap".
    a->text = skip_blank(rest);
    if (!to_u64(w, 0x7FFFFFFF, &id) || a->text.empty()) return bad(a, "needs a gap id and a text");
    a->num[0] = (double)id;
    return "";
}

std::string sa_read_name_source(const char* rest, session_action* a) {
    a->text = word(&rest);
    a->text2 = word(&rest);
    return is_name(a->text) && (a->text2.empty() || is_name(a->text2)) && word(&rest).empty()
               ? ""
               : bad(a, "needs an event type and an optional source");
}

std::string sa_read_name_json(const char* rest, session_action* a) {
    a->text = word(&rest);
    if (!is_name(a->text)) return bad(a, "needs a script name");
    a->text2 = skip_blank(rest);
    if (a->text2.empty()) return "";
    ll_json_doc d{};
    // The root node is looked at only after a successful parse. The document is freed either way,
    // before the result is used.
    bool ok = ll_json_parse(&d, a->text2.data(), a->text2.size()) == 0 && d.nodes[0].kind == LL_JSON_OBJECT;
    ll_json_free(&d);
    return ok ? "" : bad(a, "the parameters are not a JSON object");
}

std::string sa_read_xyz(const char* rest, session_action* a) {
    for (int i = 0; i < 3; i++)
        if (!to_num(word(&rest), &a->num[i])) return bad(a, "needs three numbers");
    return word(&rest).empty() ? "" : bad(a, "needs three numbers");
}

std::string sa_read_seconds(const char* rest, session_action* a) {
    if (!to_num(word(&rest), &a->num[0]) || a->num[0] <= 0 || a->num[0] > 3600 || !word(&rest).empty())
        return bad(a, "needs a number of seconds (above 0, at most 3600)");
    return "";
}

std::string sa_read_size(const char* rest, session_action* a) {
    std::string w1 = word(&rest);
    size_t x = w1.find('x');
    uint64_t w = 0, h = 0;
    // The test for a missing x comes first, so substr never sees npos + 1. "3440x1440" splits at
    // index 4, while "1x2x3" fails because "2x3" is not a number.
    if (x == std::string::npos || !to_u64(w1.substr(0, x), 16384, &w) || !to_u64(w1.substr(x + 1), 16384, &h) || !w ||
        !h || !word(&rest).empty())
        return bad(a, "needs WIDTHxHEIGHT (1..16384)");
    a->num[0] = (double)w;
    a->num[1] = (double)h;
    return "";
}

std::string sa_read_path(const char* rest, session_action* a) {
    a->text = skip_blank(rest);
    return a->text.empty() ? bad(a, "needs a path") : "";
}

std::string sa_read_press(const char* rest, session_action* a) {
    uint64_t frames = 1;
    a->text = word(&rest);
    std::string n = word(&rest);
    // Without a count, frames stays 1. A written 0 passes to_u64 and is refused by !frames.
    if (!is_name(a->text) || (!n.empty() && (!to_u64(n, 3600, &frames) || !frames)) || !word(&rest).empty())
        return bad(a, "needs a button name and an optional frame count (1..3600)");
    a->num[0] = (double)frames;
    return "";
}

std::string sa_read_keys(const char* rest, session_action* a) {
    a->text = word(&rest);
    if (a->text != "us" && a->text != "de") return bad(a, "needs the layout us or de, then key names");
    // Keeps the whole key list before the loop below consumes rest; the loop only checks and
    // counts the keys.
    a->text2 = skip_blank(rest);
    int n = 0;
    // n counts the keys already accepted, so the limit trips on the first key beyond it, and its
    // message wins even if that key is also unknown.
    for (std::string k = word(&rest); !k.empty(); k = word(&rest), n++)
        if (!host_key_code(k.c_str()) || n == PS3MOD_INPUT_BINDINGS)
            return bad(a, n == PS3MOD_INPUT_BINDINGS ? "binds at most 24 keys" : "names a key the host does not know");
    return "";
}

std::string sa_read_loop(const char* rest, session_action* a) {
    uint64_t f = 0;
    if (!to_u64(word(&rest), UINT32_MAX, &f) || !word(&rest).empty()) return bad(a, "needs a frame number");
    a->num[0] = (double)f;
    // Relies on the parser having set a->frame before the reader runs.
    return f > a->frame ? "goes forward to a later frame" : "";
}

bool session_scenario_parse(const char* text, size_t len, const char* file, session_scenario* out, std::string* error) {
    session_scenario sc;
    sc.name = file ? file : "";
    size_t pos = 0;
    int line_no = 0;
    uint64_t last = 0;
    // Captures by reference, so it reports the line being read at the time of the call; it returns
    // false so that callers can return its result directly.
    auto fail = [&](const std::string& msg) {
        if (error) *error = sc.name + ":" + std::to_string(line_no) + ": " + msg;
        return false;
    };
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n') end++;
        std::string line(text + pos, end - pos);
        // Without a final newline this goes one past len, which still ends the loop.
        pos = end + 1;
        line_no++;
        // The cut is made before any argument is read, so a name, path or JSON string cannot
        // contain '#'.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const char* p = line.c_str();
        std::string fw = word(&p);
        // Blank and comment-only lines are skipped after being counted, so error line numbers
        // match the file.
        if (fw.empty()) continue;
        session_action a{};
        a.line = line_no;
        if (!to_u64(fw, UINT32_MAX, &a.frame)) return fail("'" + fw + "' is not a frame number");
        // Equal frames are allowed, and such actions keep their order in the file.
        if (a.frame < last) return fail("frame " + fw + " comes before the line above (" + std::to_string(last) + ")");
        last = a.frame;
        std::string act = word(&p);
        if (act.empty()) return fail("an action is missing after the frame");
        const session_action_row* row = std::find_if(session_actions, session_actions + session_action_count,
                                                     [&](const session_action_row& r) { return act == r.name; });
        if (row == session_actions + session_action_count) return fail("unknown action '" + act + "'");
        // Has to come before read, because bad() takes the usage text from a->row.
        a.row = row;
        std::string why = row->read(p, &a);
        // Puts the action name before the reader's message, as in "trick needs a name and a points
        // count (trick NAME POINTS)".
        if (!why.empty()) return fail(std::string(row->name) + " " + why);
        sc.actions.push_back(a);
    }
    *out = std::move(sc);
    return true;
}

const char* session_default_text() { return gs_default_session; }
