// scenario.cpp - the scenario timeline: one action a line, "<frame> <action> [arguments]".
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "game_session.h"
#include "ll_json.h"

// Turns a timeline text into a session_scenario. session_scenario_parse cuts the text into lines,
// word takes the frame and the action name, k_actions gives the action its argument shape, and
// read_args checks the arguments for that shape and stores them in the session_action. What is
// wrong with a line comes back as plain text, which the parser wraps with file, line and usage;
// the first such line ends the parse. The result grows in a local scenario and is handed over at
// the very end, so a failed call leaves the caller's scenario as it was.
extern "C" const char gs_default_session[];

namespace {

// read_args has one case for each shape; a shape without a case would reach its last return and
// pass with nothing checked or stored.
enum arg_shape {
    ARGS_NONE,        // nothing
    ARGS_NAME,        // NAME
    ARGS_NAME_INT,    // NAME POINTS
    ARGS_COMBO,       // landed | bailed
    ARGS_CONTROLLER,  // connect | remove
    ARGS_INT_TEXT,    // ID TEXT (the rest of the line)
    ARGS_NAME_NAME,   // TYPE [SOURCE]
    ARGS_NAME_JSON,   // NAME [JSON object]
    ARGS_XYZ,         // X Y Z
    ARGS_SECONDS,     // SECONDS
    ARGS_SIZE,        // WxH
    ARGS_PATH,        // PATH (the rest of the line)
    ARGS_FRAME        // FRAME
};

// The name is matched whole and case-sensitively, and the usage text ends up in brackets behind an
// argument error.
const struct {
    const char* name;
    int kind;
    arg_shape args;
    const char* usage;
} k_actions[] = {
    {"boot", SA_BOOT, ARGS_NONE, "boot"},
    {"level", SA_LEVEL, ARGS_NAME, "level NAME"},
    {"trick", SA_TRICK, ARGS_NAME_INT, "trick NAME POINTS"},
    {"combo", SA_COMBO, ARGS_COMBO, "combo landed|bailed"},
    {"gap", SA_GAP, ARGS_INT_TEXT, "gap ID TEXT"},
    {"pause", SA_PAUSE, ARGS_NONE, "pause"},
    {"unpause", SA_UNPAUSE, ARGS_NONE, "unpause"},
    {"event", SA_EVENT, ARGS_NAME_NAME, "event TYPE [SOURCE]"},
    {"script", SA_SCRIPT, ARGS_NAME_JSON, "script NAME [JSON params]"},
    {"move", SA_MOVE, ARGS_XYZ, "move X Y Z"},
    {"movie", SA_MOVIE, ARGS_SECONDS, "movie SECONDS"},
    {"loading", SA_LOADING, ARGS_SECONDS, "loading SECONDS"},
    {"window", SA_WINDOW, ARGS_SIZE, "window WxH"},
    {"screenshot", SA_SCREENSHOT, ARGS_PATH, "screenshot PATH"},
    {"loop", SA_LOOP, ARGS_FRAME, "loop FRAME"},
    {"quit", SA_QUIT, ARGS_NONE, "quit"},
    {"first_launch", SA_FIRST_LAUNCH, ARGS_SECONDS, "first_launch SECONDS"},
    {"controller", SA_CONTROLLER, ARGS_CONTROLLER, "controller connect|remove"},
};

const char* skip_blank(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

// The next blank-separated word of *p.
std::string word(const char** p) {
    // At the end of the text both pointers stay on the terminator and the word is empty, so
    // read_args can ask for words that may not be there.
    const char* s = skip_blank(*p);
    const char* e = s;
    while (*e && *e != ' ' && *e != '\t') e++;
    *p = e;
    return std::string(s, (size_t)(e - s));
}

bool to_u64(const std::string& s, uint64_t max, uint64_t* out) {
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value,
    // so the first character has to be a digit.
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    // errno catches a number too big for 64 bits, and *end catches trailing characters, as in
    // "12a". *out stays untouched on failure.
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

bool to_num(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // strtod also reads "inf" and "nan" as numbers; isfinite turns them away.
    if (errno || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

bool is_name(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s)
        if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

// Reads the arguments of one action; an empty string, or what is wrong with them.
std::string read_args(arg_shape shape, const char* rest, session_action* a) {
    // Three words are taken up front whatever the shape, so a case can test w2 or more for surplus
    // words. after1 keeps the place behind the first word, for shapes whose second part is the
    // rest of the line.
    std::string w1 = word(&rest), w2, tail;
    const char* after1 = rest;
    w2 = word(&rest);
    std::string more = word(&rest);
    switch (shape) {
    case ARGS_NONE: return w1.empty() ? "" : "takes no arguments";
    case ARGS_NAME: a->text = w1; return is_name(w1) && w2.empty() ? "" : "needs one name";
    case ARGS_NAME_INT: {
        uint64_t pts = 0;
        a->text = w1;
        if (w1.empty() || !more.empty() || !to_u64(w2, 0x7FFFFFFF, &pts)) return "needs a name and a points count";
        a->num[0] = (double)pts;
        return "";
    }
    case ARGS_COMBO:
        a->text = w1;
        return (w1 == "landed" || w1 == "bailed") && w2.empty() ? "" : "needs landed or bailed";
    case ARGS_CONTROLLER:
        a->text = w1;
        return (w1 == "connect" || w1 == "remove") && w2.empty() ? "" : "needs connect or remove";
    case ARGS_INT_TEXT: {
        uint64_t id = 0;
        // The text keeps its inner blanks: from "7 Big Gap" w1 is "7" and the text is "Big Gap".
        tail = skip_blank(after1);
        if (!to_u64(w1, 0x7FFFFFFF, &id) || tail.empty()) return "needs a gap id and a text";
        a->num[0] = (double)id;
        a->text = tail;
        return "";
    }
    case ARGS_NAME_NAME:
        a->text = w1;
        a->text2 = w2;
        return is_name(w1) && (w2.empty() || is_name(w2)) && more.empty()
                   ? ""
                   : "needs an event type and an optional source";
    case ARGS_NAME_JSON: {
        if (!is_name(w1)) return "needs a script name";
        a->text = w1;
        a->text2 = skip_blank(after1);
        if (a->text2.empty()) return "";
        ll_json_doc d{};
        // nodes[0] is looked at only once the parse has succeeded, and the document is freed on
        // either outcome.
        bool ok = ll_json_parse(&d, a->text2.data(), a->text2.size()) == 0 && d.nodes[0].kind == LL_JSON_OBJECT;
        ll_json_free(&d);
        return ok ? "" : "the parameters are not a JSON object";
    }
    case ARGS_XYZ:
        // rest already stands behind the third word here, so this last call to word looks for a
        // fourth one, which must not exist.
        if (!to_num(w1, &a->num[0]) || !to_num(w2, &a->num[1]) || !to_num(more, &a->num[2]) || !word(&rest).empty())
            return "needs three numbers";
        return "";
    case ARGS_SECONDS:
        if (!to_num(w1, &a->num[0]) || a->num[0] <= 0 || a->num[0] > 3600 || !w2.empty())
            return "needs a number of seconds (above 0, at most 3600)";
        return "";
    case ARGS_SIZE: {
        size_t x = w1.find('x');
        uint64_t w = 0, h = 0;
        // "3440x1440" splits at the first x into 3440 and 1440; a second x would land in the
        // height and fail to_u64.
        if (x == std::string::npos || !to_u64(w1.substr(0, x), 16384, &w) || !to_u64(w1.substr(x + 1), 16384, &h) ||
            !w || !h || !w2.empty())
            return "needs WIDTHxHEIGHT (1..16384)";
        a->num[0] = (double)w;
        a->num[1] = (double)h;
        return "";
    }
    case ARGS_PATH:
        // after1 stands right behind w1, so stepping back by its length finds the start of the
        // path, and blanks inside the path survive.
        a->text = w1.empty() ? "" : std::string(skip_blank(after1 - w1.size()));
        return w1.empty() ? "needs a path" : "";
    case ARGS_FRAME: {
        uint64_t f = 0;
        if (!to_u64(w1, UINT32_MAX, &f) || !w2.empty()) return "needs a frame number";
        a->num[0] = (double)f;
        return "";
    }
    }
    return "";
}

}  // namespace

// text needs no terminator, as len bounds it. file and error may be NULL, out may not.
bool session_scenario_parse(const char* text, size_t len, const char* file, session_scenario* out, std::string* error) {
    session_scenario sc;
    sc.name = file ? file : "";
    size_t pos = 0;
    int line_no = 0;
    uint64_t last = 0;
    auto fail = [&](const std::string& msg) {
        if (error) *error = sc.name + ":" + std::to_string(line_no) + ": " + msg;
        return false;
    };
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n') end++;
        std::string line(text + pos, end - pos);
        // A last line without a newline has end == len, so pos goes past len and the loop ends.
        pos = end + 1;
        // Blank and comment lines count too, so the number in a message matches the file.
        line_no++;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const char* p = line.c_str();
        std::string fw = word(&p);
        if (fw.empty()) continue;
        session_action a{};
        a.line = line_no;
        if (!to_u64(fw, UINT32_MAX, &a.frame)) return fail("'" + fw + "' is not a frame number");
        // Equal frames are allowed, and actions of one frame keep the order of their lines.
        if (a.frame < last) return fail("frame " + fw + " comes before the line above (" + std::to_string(last) + ")");
        last = a.frame;
        std::string act = word(&p);
        if (act.empty()) return fail("an action is missing after the frame");
        const auto* row =
            std::find_if(std::begin(k_actions), std::end(k_actions), [&](const auto& r) { return act == r.name; });
        if (row == std::end(k_actions)) return fail("unknown action '" + act + "'");
        a.kind = row->kind;
        std::string why = read_args(row->args, p, &a);
        if (!why.empty()) return fail(std::string(row->name) + " " + why + " (" + row->usage + ")");
        if (a.kind == SA_LOOP && a.num[0] > (double)a.frame) return fail("loop goes forward to a later frame");
        sc.actions.push_back(a);
    }
    *out = std::move(sc);
    return true;
}

const char* session_default_text() { return gs_default_session; }
