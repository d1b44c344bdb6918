// pattern.cpp - string.find, string.match, string.gmatch and string.gsub for mod
// states. The pattern language is Lua's; the matcher here counts its steps and
// asks the time limit now and then, so a pattern that would backtrack for minutes
// is stopped like a Lua loop (Lua's own matcher never returns to the count hook).
#include "modapi.h"

#include <lua.hpp>

#include <cctype>
#include <cstring>

namespace {

// The two negative constants are stored in a capture's len field in place of a length, so real
// lengths, which are zero or more, can't be confused with them. CHECK_EVERY must stay a power of
// two because step() uses it as a bit mask.
enum {
    MAX_CAPTURES = 32,  // as many as Lua's own matcher allows
    MAX_DEPTH = 200,    // nested matcher calls
    CAP_UNFINISHED = -1,
    CAP_POSITION = -2,
    CHECK_EVERY = 1 << 14,  // steps between two looks at the clock
};

const char k_specials[] = "^$*+?.([%-";

// The pointers refer straight into the subject and pattern strings, so both Lua strings must stay
// reachable for as long as the state is used. prepare() sets everything but level and the
// captures; reprepare() has to run before each match attempt.
struct match_state {
    const char* src_init;
    const char* src_end;
    const char* p_end;
    lua_State* L;
    int depth;  // calls left before "pattern too complex"
    int level;  // captures so far
    uint32_t steps;
    struct {
        // Start in the subject, with len as its byte count or one of the two CAP_ markers. Only
        // entries below level are meaningful.
        const char* init;
        ptrdiff_t len;
    } capture[MAX_CAPTURES];
};

// One unit of matching work; raises the time-limit error once the mod's time is up.
inline void step(match_state* ms) {
    // Masking with 16383 gives zero on every 16384th step. The counter may wrap, since 2 to the 32
    // is a multiple of that interval.
    if ((++ms->steps & (CHECK_EVERY - 1)) == 0) modapi_check_time(ms->L);
}

// Turns the digit of a back reference into an array index, so '1' gives 0. '0', a number not yet
// opened and a capture still open all raise an error, which means %1 inside its own parentheses is
// refused.
int check_capture(match_state* ms, int c) {
    c -= '1';
    if (c < 0 || c >= ms->level || ms->capture[c].len == CAP_UNFINISHED)
        return luaL_error(ms->L, "invalid capture index %%%d", c + 1);
    return c;
}

// Searches from the newest capture down, so a ')' closes the innermost open one. In "(a(b))" the
// first ')' finds index 1 and the second finds index 0.
int capture_to_close(match_state* ms) {
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == CAP_UNFINISHED) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, where a repetition suffix may stand.
// For "[a-z]+" that is the '+'. Callers rely on ep - 1 being the closing ']' of a set.
const char* class_end(match_state* ms, const char* p) {
    switch (*p++) {
    case '%':
        if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^') p++;
        // The body runs before the test for ']', so a ']' directly after '[' or '[^' counts as a
        // member: "[]]" is a set holding just ']'.
        do {  // look for a ']'
            if (p == ms->p_end) luaL_error(ms->L, "malformed pattern (missing ']')");
            if (*(p++) == '%' && p < ms->p_end) p++;  // skip escapes (e.g. '%]')
        } while (*p != ']');
        return p + 1;
    default: return p;
    }
}

bool match_class(int c, int cl) {
    bool res;
    switch (tolower(cl)) {
    case 'a': res = isalpha(c); break;
    case 'c': res = iscntrl(c); break;
    case 'd': res = isdigit(c); break;
    case 'g': res = isgraph(c); break;
    case 'l': res = islower(c); break;
    case 'p': res = ispunct(c); break;
    case 's': res = isspace(c); break;
    case 'u': res = isupper(c); break;
    case 'w': res = isalnum(c); break;
    case 'x': res = isxdigit(c); break;
    case 'z': res = c == 0; break;
    // A character that names no class stands for itself, which is how "%." matches a plain dot.
    // Returning here also skips the negation below.
    default: return cl == c;
    }
    // An upper-case class letter means the complement, so %D accepts whatever %d rejects.
    return isupper(cl) ? !res : res;
}

// p at '[', ec at the closing ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    // The pre-increment steps over '[' or '^' on the first round. sig is the answer for a member
    // and !sig the answer when nothing matched, so a negated set needs no separate loop.
    while (++p < ec) {
        if (*p == '%') {
            p++;
            if (match_class(c, (unsigned char)*p)) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if ((unsigned char)*(p - 2) <= c && c <= (unsigned char)*p) return sig;
        } else if ((unsigned char)*p == c) {
            return sig;
        }
    }
    return !sig;
}

bool single_match(match_state* ms, const char* s, const char* p, const char* ep) {
    // The end test comes first so that no item, not even '.', can consume a character past the
    // subject. The repetition loops depend on it to stop.
    if (s >= ms->src_end) return false;
    int c = (unsigned char)*s;
    switch (*p) {
    case '.': return true;
    case '%': return match_class(c, (unsigned char)*(p + 1));
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return (unsigned char)*p == c;
    }
}

const char* do_match(match_state* ms, const char* s, const char* p);

// p points at the two delimiters after "%b". cont counts the open levels: with "%b()" on "(a(b)c)"
// it goes 1, 2, 1, 0 and the result is the position after the last ')'.
const char* match_balance(match_state* ms, const char* s, const char* p) {
    if (p >= ms->p_end - 1) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (*s != *p) return nullptr;
    int b = *p, e = *(p + 1), cont = 1;
    while (++s < ms->src_end) {
        step(ms);
        // The closer is tested before the opener so that equal delimiters, as in "%b||", end at
        // the second one instead of nesting deeper.
        if (*s == e) {
            if (--cont == 0) return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;
}

// Counts how many characters the item can take, then gives them back one at a time until the rest
// of the pattern, from ep + 1, matches. For "a*ab" on "aaab" the run is 3, the rest fails there,
// and it succeeds with 2.
const char* max_expand(match_state* ms, const char* s, const char* p, const char* ep) {
    ptrdiff_t i = 0;
    while (single_match(ms, s + i, p, ep)) {
        step(ms);
        i++;
    }
    while (i >= 0) {  // try with the longest run first
        step(ms);
        const char* res = do_match(ms, s + i, ep + 1);
        if (res) return res;
        i--;
    }
    return nullptr;
}

// Tries the rest of the pattern before taking another character, so the shortest run wins. It
// fails once the item itself can't match the next character.
const char* min_expand(match_state* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        step(ms);
        const char* res = do_match(ms, s, ep + 1);
        if (res) return res;
        if (!single_match(ms, s, p, ep)) return nullptr;
        s++;
    }
}

// Opens the capture, then matches the whole remaining pattern inside this call, so that a failure
// further on can take the capture back before the caller tries another alternative.
const char* start_capture(match_state* ms, const char* s, const char* p, int what) {
    if (ms->level >= MAX_CAPTURES) luaL_error(ms->L, "too many captures");
    ms->capture[ms->level].init = s;
    ms->capture[ms->level].len = what;
    ms->level++;
    const char* res = do_match(ms, s, p);
    if (!res) ms->level--;  // undo the capture
    return res;
}

const char* end_capture(match_state* ms, const char* s, const char* p) {
    int l = capture_to_close(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = do_match(ms, s, p);
    // Reopens the capture on failure; otherwise a ')' reached on another backtracking path would
    // find nothing to close.
    if (!res) ms->capture[l].len = CAP_UNFINISHED;
    return res;
}

const char* match_capture(match_state* ms, const char* s, int l) {
    l = check_capture(ms, l);
    // A position capture's marker becomes a huge unsigned length here, so the size test below
    // fails and a back reference to it matches nothing.
    size_t len = (size_t)ms->capture[l].len;
    if ((size_t)(ms->src_end - s) >= len && memcmp(ms->capture[l].init, s, len) == 0) return s + len;
    return nullptr;
}

// Matches the pattern from p against the subject at s and returns the end of the match, or null.
// Plain items advance in the loop with continue; captures, repetitions and '?' recurse, which is
// what uses up depth. Each normal exit passes through done or breaks out to it, so depth is given
// back.
const char* do_match(match_state* ms, const char* s, const char* p) {
    if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
    for (;;) {
        step(ms);
        if (p == ms->p_end) break;
        switch (*p) {
        case '(':
            s = *(p + 1) == ')' ? start_capture(ms, s, p + 2, CAP_POSITION)
                                : start_capture(ms, s, p + 1, CAP_UNFINISHED);
            goto done;
        case ')': s = end_capture(ms, s, p + 1); goto done;
        case '$':
            // '$' is an anchor only as the last pattern character; elsewhere it is matched
            // literally.
            if (p + 1 != ms->p_end) goto dflt;
            s = s == ms->src_end ? s : nullptr;
            goto done;
        case '%':
            switch (*(p + 1)) {
            case 'b':
                s = match_balance(ms, s, p + 2);
                if (s) {
                    p += 4;
                    continue;
                }
                goto done;
            case 'f': {
                p += 2;
                if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                const char* ep = class_end(ms, p);
                // The frontier treats the places before the start and after the end of the subject
                // as character 0. "%f[%w]" therefore matches at offset 0 of "word", since 0 is not
                // alphanumeric and 'w' is.
                int prev = s == ms->src_init ? 0 : (unsigned char)*(s - 1);
                int cur = s < ms->src_end ? (unsigned char)*s : 0;
                if (!match_bracket_class(prev, p, ep - 1) && match_bracket_class(cur, p, ep - 1)) {
                    p = ep;
                    continue;
                }
                s = nullptr;
                goto done;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                s = match_capture(ms, s, (unsigned char)*(p + 1));
                if (s) {
                    p += 2;
                    continue;
                }
                goto done;
            default: goto dflt;
            }
        default:
        dflt : {
            const char* ep = class_end(ms, p);
            if (!single_match(ms, s, p, ep)) {
                // '+' is left out because it needs at least one occurrence, so a failed first
                // character fails the match.
                if (*ep == '*' || *ep == '?' || *ep == '-') {  // accept empty
                    p = ep + 1;
                    continue;
                }
                s = nullptr;
            } else {
                switch (*ep) {
                case '?': {
                    const char* res = do_match(ms, s + 1, ep + 1);
                    if (res) {
                        s = res;
                    } else {
                        p = ep + 1;
                        continue;
                    }
                    break;
                }
                // One character has already matched, so expansion starts after it and may then add
                // zero or more.
                case '+': s = max_expand(ms, s + 1, p, ep); break;
                case '*': s = max_expand(ms, s, p, ep); break;
                case '-': s = min_expand(ms, s, p, ep); break;
                default:
                    s++;
                    p = ep;
                    continue;
                }
            }
            goto done;
        }
        }
    }
done:
    ms->depth++;
    return s;
}

// Capture i pushed (the whole match s..e when there are none); its length, or
// CAP_POSITION for a position capture.
ptrdiff_t push_capture(match_state* ms, int i, const char* s, const char* e) {
    if (i >= ms->level) {
        if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(ms->L, s, (size_t)(e - s));
        return e - s;
    }
    ptrdiff_t l = ms->capture[i].len;
    if (l == CAP_UNFINISHED) luaL_error(ms->L, "unfinished capture");
    if (l == CAP_POSITION) lua_pushinteger(ms->L, (ms->capture[i].init - ms->src_init) + 1);
    else lua_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
    return l;
}

int push_captures(match_state* ms, const char* s, const char* e) {
    int n = (ms->level == 0 && s) ? 1 : ms->level;
    // The matcher can produce up to 32 values, more than the 20 free slots a C function is
    // guaranteed, so room is reserved first.
    luaL_checkstack(ms->L, n, "too many captures");
    for (int i = 0; i < n; i++) push_capture(ms, i, s, e);
    return n;
}

void prepare(match_state* ms, lua_State* L, const char* s, size_t ls, const char* p, size_t lp) {
    ms->L = L;
    ms->depth = MAX_DEPTH;
    ms->src_init = s;
    ms->src_end = s + ls;
    ms->p_end = p + lp;
    ms->steps = 0;
}

// Clears what an earlier attempt left behind. steps is kept on purpose: many short attempts then
// still add up to a look at the clock.
void reprepare(match_state* ms) {
    ms->level = 0;
    ms->depth = MAX_DEPTH;
}

// Converts a Lua start position to a 1-based one. With length 5, -2 gives 4, while 0 and -9 give
// 1. A positive value past the end is returned as is, so callers must check it.
size_t start_of(lua_Integer pos, size_t len) {
    if (pos > 0) return (size_t)pos;
    if (pos == 0) return 1;
    if (pos < -(lua_Integer)len) return 1;
    return len + (size_t)pos + 1;
}

// The first occurrence of p in s, counted as matching work.
const char* find_plain(match_state* ms, const char* s, size_t ls, const char* p, size_t lp) {
    if (lp == 0) return s;
    if (lp > ls) return nullptr;
    const char* last = s + (ls - lp);
    for (const char* at = s; at <= last; at++) {
        step(ms);
        if (*at != *p) continue;
        size_t i = 1;
        while (i < lp && at[i] == p[i]) {
            // A long partial comparison also counts as work, one step for each 256 bytes.
            if ((i & 255) == 0) step(ms);
            i++;
        }
        if (i == lp) return at;
    }
    return nullptr;
}

bool no_specials(const char* p, size_t l) {
    for (size_t i = 0; i < l; i++)
        if (strchr(k_specials, p[i]) && p[i]) return false;
    return true;
}

int find_aux(lua_State* L, bool find) {
    size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    size_t init = start_of(luaL_optinteger(L, 3, 1), ls) - 1;
    // init equal to ls is allowed, because an empty match at the very end is valid.
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    match_state ms;
    prepare(&ms, L, s, ls, p, lp);
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        const char* at = find_plain(&ms, s + init, ls - init, p, lp);
        if (at) {
            lua_pushinteger(L, (at - s) + 1);
            lua_pushinteger(L, (at - s) + (lua_Integer)lp);
            return 2;
        }
    } else {
        const char* s1 = s + init;
        bool anchor = lp > 0 && *p == '^';
        if (anchor) {
            p++;
            lp--;
            ms.p_end = p + lp;
        }
        do {
            reprepare(&ms);
            const char* e = do_match(&ms, s1, p);
            if (e) {
                if (find) {
                    // Offsets become 1-based inclusive positions: "ll" in "hello" starts at offset
                    // 2 and ends before offset 4, giving 3 and 4.
                    lua_pushinteger(L, (s1 - s) + 1);
                    lua_pushinteger(L, e - s);
                    // The null start makes push_captures add nothing when the pattern has no
                    // captures, since find reports the whole match by its positions.
                    return push_captures(&ms, nullptr, nullptr) + 2;
                }
                return push_captures(&ms, s1, e);
            }
        } while (s1++ < ms.src_end && !anchor);
    }
    luaL_pushfail(L);
    return 1;
}

int l_find(lua_State* L) { return find_aux(L, true); }
int l_match(lua_State* L) { return find_aux(L, false); }

// gmatch: the state lives in a userdata upvalue beside the subject and the pattern.
struct gmatch_state {
    const char* src;
    const char* p;
    // End of the previous match. A match ending there again is rejected, which keeps an empty
    // match from being returned right after the one before it.
    const char* lastmatch;
    match_state ms;
};

int gmatch_aux(lua_State* L) {
    gmatch_state* gm = (gmatch_state*)lua_touserdata(L, lua_upvalueindex(3));
    // The iterator may be called from a different coroutine than the one that created it, so
    // errors and results must go to the current state.
    gm->ms.L = L;
    for (const char* src = gm->src; src <= gm->ms.src_end; src++) {
        reprepare(&gm->ms);
        const char* e = do_match(&gm->ms, src, gm->p);
        if (e && e != gm->lastmatch) {
            gm->src = gm->lastmatch = e;
            return push_captures(&gm->ms, src, e);
        }
    }
    return 0;
}

int l_gmatch(lua_State* L) {
    size_t ls, lp;
    const char* s = luaL_checklstring(L, 1, &ls);
    const char* p = luaL_checklstring(L, 2, &lp);
    size_t init = start_of(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls) init = ls + 1;  // start after the end: no matches
    // Leaves exactly subject and pattern below the userdata, so the closure takes them as upvalues
    // 1 and 2 and the userdata as 3. Holding the strings there keeps the raw pointers in gm valid
    // between calls.
    lua_settop(L, 2);
    gmatch_state* gm = (gmatch_state*)lua_newuserdatauv(L, sizeof(gmatch_state), 0);
    prepare(&gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    gm->p = p;
    gm->lastmatch = nullptr;
    lua_pushcclosure(L, gmatch_aux, 3);
    return 1;
}

// Expands a replacement string: %0 is the whole match, %1 to %9 are captures and %% is a percent
// sign. With "<%1>" and capture "ab" it adds "<", "ab" and ">". Without captures, %1 also means
// the whole match.
void add_s(match_state* ms, luaL_Buffer* b, const char* s, const char* e) {
    size_t l;
    lua_State* L = ms->L;
    const char* news = lua_tolstring(L, 3, &l);
    const char* end = news + l;
    const char* p;
    while ((p = (const char*)memchr(news, '%', (size_t)(end - news))) != nullptr) {
        luaL_addlstring(b, news, (size_t)(p - news));
        p++;
        if (p < end && *p == '%') {
            luaL_addchar(b, *p);
        } else if (p < end && *p >= '0' && *p <= '9') {
            if (*p == '0') {
                luaL_addlstring(b, s, (size_t)(e - s));
            } else {
                push_capture(ms, *p - '1', s, e);
                luaL_tolstring(L, -1, nullptr);  // a position capture becomes text
                // Removes the original capture from under its text form, so that luaL_addvalue
                // consumes the only extra value and the stack is level again for the buffer.
                lua_remove(L, -2);
                luaL_addvalue(b);
            }
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", '%');
        }
        news = p + 1;
        step(ms);
    }
    luaL_addlstring(b, news, (size_t)(end - news));
}

// Adds the replacement of one match; false when the match is kept as it is.
bool add_value(match_state* ms, luaL_Buffer* b, const char* s, const char* e, int tr) {
    lua_State* L = ms->L;
    switch (tr) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        int n = push_captures(ms, s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        push_capture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default: add_s(ms, b, s, e); return true;
    }
    if (!lua_toboolean(L, -1)) {
        // The false or nil result is popped before the buffer is touched, because buffer
        // operations expect the stack top where they left it.
        lua_pop(L, 1);
        luaL_addlstring(b, s, (size_t)(e - s));
        return false;
    }
    if (!lua_isstring(L, -1)) return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
    return true;
}

int l_gsub(lua_State* L) {
    size_t srcl, lp;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checklstring(L, 2, &lp);
    const char* lastmatch = nullptr;
    int tr = lua_type(L, 3);
    // The default limit is one more than the length, the most matches possible: an empty pattern
    // matches before each character and once at the end.
    lua_Integer max_s = luaL_optinteger(L, 4, (lua_Integer)srcl + 1);
    bool anchor = lp > 0 && *p == '^';
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                     "string/function/table");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;
    }
    match_state ms;
    prepare(&ms, L, src, srcl, p, lp);
    while (n < max_s) {
        reprepare(&ms);
        const char* e = do_match(&ms, src, p);
        // On "abc" with "%w*", the first match ends at offset 3; the empty match there has the
        // same end and is skipped, so the count is 1.
        if (e && e != lastmatch) {
            n++;
            changed = add_value(&ms, &b, src, e, tr) || changed;
            src = lastmatch = e;
        } else if (src < ms.src_end) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor) break;
    }
    // When every match was kept, the original string is returned and the buffer is dropped. The
    // count still includes those matches.
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src, (size_t)(ms.src_end - src));
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

}  // namespace

void pattern_install(lua_State* L) {
    static const luaL_Reg fns[] = {
        {"find", l_find}, {"match", l_match}, {"gmatch", l_gmatch}, {"gsub", l_gsub}, {nullptr, nullptr}};
    // Replaces the four entries in the existing string table and leaves its other functions alone.
    // If the global is not a table, nothing is installed.
    if (lua_getglobal(L, "string") == LUA_TTABLE) luaL_setfuncs(L, fns, 0);
    lua_pop(L, 1);
}
