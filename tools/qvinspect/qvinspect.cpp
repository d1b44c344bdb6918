// qvinspect - the game inspector: a page on 127.0.0.1 that shows and drives the running game
// through the live link. One live-link connection (an editor client) is shared by every page;
// pages talk to this program over a WebSocket that only the page's own origin, on a loopback
// host name, may open and that says nothing before the page sent this run's token.
#include "platform/platform.h"

#include <http_parser.h>
#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wslay/wslay.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
// Runs a small web server and a relay in one thread: a loop polls the listener, the link to the
// game and the page sockets, with the state in one global object. A connection starts as HTTP, is
// upgraded to a WebSocket, and counts as a page once its first message is accepted. A page's
// request is checked, given a new id and written to the link as a JSON line; the reply is matched
// by that id. Code that finds a page unusable marks it dead, and the end of the pass frees it, so
// page pointers hold until then.
extern const char qvinspect_index_html[];
extern const size_t qvinspect_index_html_len;
extern const char qvinspect_app_js[];
extern const size_t qvinspect_app_js_len;
extern const char qvinspect_style_css[];
extern const size_t qvinspect_style_css_len;
}

namespace {

namespace fs = std::filesystem;
using json = rapidjson::Document;

constexpr size_t k_max_request = 16 * 1024;     // HTTP request head
constexpr size_t k_max_ws_message = 1 << 20;    // one page message
constexpr size_t k_max_page_queue = 32u << 20;  // unsent bytes to one page
// Measured on what is left after the complete lines have been taken out, so many short lines
// arriving together do not count against it.
constexpr size_t k_max_link_line = 64u << 20;   // one live-link line
constexpr double k_token_wait_s = 5.0;          // for the first message
// Splits the ids on the link in three: 0 is the hello, 1 to 999 are requests made here, and 1000
// upwards are requests passed on for pages. A reply is sorted by this number alone.
constexpr int k_own_ids = 1000;                 // ids below: this program's own requests
// Counts accepted pages. Connections of any kind, plain HTTP included, are held to four times this
// number, 128.
constexpr size_t k_max_pages = 32;

// ---- options and the live link's session --------------------------------------------------

struct options {
    std::string mods, session;
    // 0 lets the system pick a free port; the one really taken is stored in the inspector's own
    // port field.
    uint16_t port = 0;
};

struct session {
    uint16_t port = 0;
    std::string token;
};

// The string is cleared once the file is open, so a file that cannot be opened leaves the caller's
// text as it was.
bool read_text(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// The session file: --session, else livelink.json in --mods, else in the current folder.
std::string session_path(const options& o) {
    if (!o.session.empty()) return o.session;
    return (fs::path(o.mods.empty() ? "." : o.mods) / "livelink.json").string();
}

// Fills s when the whole file has passed the checks, and leaves it alone otherwise. The type of
// each member is tested before it is read, because rapidjson's getters require the right type.
bool read_session(const std::string& path, session* s) {
    std::string text;
    if (!read_text(path, &text)) return false;
    json d;
    d.Parse(text.c_str());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("port") || !d["port"].IsInt() || !d.HasMember("token") ||
        !d["token"].IsString())
        return false;
    int port = d["port"].GetInt();
    if (port <= 0 || port > 65535) return false;
    s->port = (uint16_t)port;
    s->token = d["token"].GetString();
    return true;
}

// Gives JSON without line breaks, since the writer escapes those inside strings. The link depends
// on this: there a line feed ends the message.
std::string dump(const rapidjson::Value& v) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return std::string(b.GetString(), b.GetSize());
}

// ---- pages --------------------------------------------------------------------------------

enum page_phase { PAGE_HTTP, PAGE_TOKEN, PAGE_AUTHED };

// One connection from a browser, whether it fetches a file or becomes a WebSocket. It owns its
// socket and its wslay context, and both are released in page_free.
struct page {
    plat_socket s = PLAT_NO_SOCKET;
    uint32_t id = 0;
    page_phase phase = PAGE_HTTP;
    // Set when the connection is accepted and again at the upgrade, so the HTTP request and the
    // token each get the full waiting time.
    double opened = 0;
    bool dead = false;         // closed at the end of this pass, nothing more sent
    bool close_after = false;  // closed once out is sent (HTTP)
    std::string out;           // HTTP bytes to send
    // request head being parsed
    http_parser parser{};
    // field and value gather the header being read, which the parser may hand over in pieces; the
    // names after them are the few headers that matter for the checks.
    std::string url, field, value, host, origin, upgrade, ws_key, ws_version;
    bool in_value = false, head_done = false;
    std::string rest;  // bytes after the upgrade request
    // Null until the upgrade is accepted, so a plain HTTP connection never has one.
    wslay_event_context_ptr ws = nullptr;
    bool shot_pending = false;
};

// A page request that was passed on and has no reply yet. The page is kept by number and not by
// pointer, because it may be freed before the reply comes.
struct pending {
    uint32_t page;
    std::string id;    // the page's id as JSON text
    std::string shot;  // screenshot path, or empty
};

// All state of the running program. The pages in the list are owned by it, in order of arrival,
// which also decides who takes over control.
struct inspector {
    options opt;
    uint16_t port = 0;
    std::string token;
    std::string allowed_host[2], allowed_origin[2];
    plat_socket listener = PLAT_NO_SOCKET;
    std::vector<page*> pages;
    uint32_t next_page = 1;
    uint32_t controller = 0;  // the page that may drive the game, 0 none
    // live link
    plat_socket link = PLAT_NO_SOCKET;
    // False between connecting and the reply to the hello; requests from pages are turned away
    // during that time.
    bool link_ready = false;  // hello answered
    std::string link_in, link_out;
    std::string hello;           // the hello reply's members as JSON object text
    // Kept as the whole JSON line of the event, and null before the first, so that it can be put
    // into another message without parsing.
    std::string level = "null";  // last level event
    int next_id = k_own_ids;
    std::map<int, pending> waiting;
    bool subscribed = false;
    double next_try = 0, next_info = 0, next_mods = 0;
    // An id here holds back the next request of the same kind until the reply has come, so a slow
    // game does not collect a backlog of them.
    int info_id = 0, mods_id = 0;  // own requests waiting for their reply, 0 none
    fs::path shots;
    unsigned shot_count = 0;
};

inspector g;
// The signal handler does nothing but set this flag; the loop sees it on its next pass, and the
// poll waits for 20 ms at most.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

double now_s() { return (double)plat_tick_ms() / 1000.0; }

// Looks at each byte even after a difference, so the time taken does not depend on how many
// leading characters match. Only texts of different length return early.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The casts are needed because tolower is undefined for negative values, which a plain char can
// have.
bool lower_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i])) return false;
    return true;
}

// A dead page is treated as gone although it is still in the list. Page numbers start at 1, so a
// controller of 0 finds nothing.
page* find_page(uint32_t id) {
    for (page* p : g.pages)
        if (p->id == id && !p->dead) return p;
    return nullptr;
}

// Queues a text or binary message to an authenticated page; a page that does not read its
// messages is dropped rather than held in memory.
void ws_send(page* p, const std::string& text, uint8_t opcode = WSLAY_TEXT_FRAME) {
    // Pages that have not sent their token are passed over here, so callers can broadcast without
    // looking at the phase. It also guarantees that ws is set.
    if (p->dead || p->phase != PAGE_AUTHED) return;
    if (wslay_event_get_queued_msg_length(p->ws) + text.size() > k_max_page_queue) {
        fprintf(stderr, "qvinspect: page %u does not read its messages: closed\n", p->id);
        // Marked and not freed, because callers may be going through the list of pages or still
        // hold this pointer.
        p->dead = true;
        return;
    }
    wslay_event_msg m{opcode, (const uint8_t*)text.data(), text.size()};
    // wslay copies the bytes into its own queue, so the text may go out of scope. They are sent
    // later, from page_io.
    wslay_event_queue_msg(p->ws, &m);
}

void broadcast(const std::string& text) {
    for (page* p : g.pages) ws_send(p, text);
}

size_t authed_pages() {
    size_t n = 0;
    for (page* p : g.pages)
        if (p->phase == PAGE_AUTHED && !p->dead) n++;
    return n;
}

// hello and level are JSON already and go in unquoted. Before the game is found this gives
// {"ev":"game","connected":false,"hello":null,"level":null}.
std::string game_event() {
    return std::string("{\"ev\":\"game\",\"connected\":") + (g.link_ready ? "true" : "false") +
           ",\"hello\":" + (g.hello.empty() ? "null" : g.hello) + ",\"level\":" + g.level + "}";
}

void send_control(page* p) {
    ws_send(p, std::string("{\"ev\":\"control\",\"control\":") + (p->id == g.controller ? "true" : "false") + "}");
}

// The oldest page still open controls the game when the controlling one is gone.
void pick_controller() {
    // Nothing happens while the controlling page is open, so this can be called after each change.
    // Otherwise the first accepted page in the list takes over and is told so; the others were
    // told false when they joined.
    if (find_page(g.controller)) return;
    g.controller = 0;
    for (page* p : g.pages)
        if (p->phase == PAGE_AUTHED && !p->dead) {
            g.controller = p->id;
            send_control(p);
            return;
        }
}

// ---- the live link ------------------------------------------------------------------------

void link_send(const std::string& line) {
    // Just appends to the output buffer, which link_flush sends later. Without a link the line is
    // dropped.
    if (g.link == PLAT_NO_SOCKET) return;
    g.link_out += line;
    g.link_out += '\n';
}

// This program's own requests: ids 1 .. k_own_ids-1, taken in turn.
int own_request(const char* op, const char* members = "") {
    static int own = 0;
    // Counts 1, 2 and so on to 999 and then 1 again: 998 % 999 + 1 is 999, and 999 % 999 + 1 is 1.
    // It never yields 0, which would be taken for the hello.
    own = own % (k_own_ids - 1) + 1;
    // members is pasted in after the id, so it must be empty or begin with a comma.
    link_send(std::string("{\"op\":\"") + op + "\",\"id\":" + std::to_string(own) + members + "}");
    return own;
}

void link_close(const char* why) {
    if (g.link != PLAT_NO_SOCKET) {
        plat_socket_close(g.link);
        // Reported for a link that had been in use. Attempts that fail before the hello is
        // answered stay quiet, as they may repeat twice a second.
        if (g.link_ready) fprintf(stderr, "qvinspect: live link closed (%s); waiting for the game\n", why);
    }
    g.link = PLAT_NO_SOCKET;
    g.link_ready = g.subscribed = false;
    // With these at 0 the timers ask again on the next link; a leftover id would hold the requests
    // back for good, as its reply can no longer come.
    g.info_id = g.mods_id = 0;
    g.link_in.clear();
    g.link_out.clear();
    g.hello.clear();
    for (auto& [id, w] : g.waiting) {
        if (page* p = find_page(w.page)) {
            // Each page still waiting gets an error under its own id, so its request does not
            // hang. The id is JSON text and goes in as it is.
            ws_send(p, "{\"id\":" + w.id + ",\"ok\":false,\"error\":\"no_game\",\"msg\":\"the live link closed\"}");
            if (!w.shot.empty()) p->shot_pending = false;
        }
    }
    g.waiting.clear();
    // Sent after link_ready has been cleared, so the pages are told that the game is not
    // connected.
    broadcast(game_event());
}

void link_try() {
    session s;
    // The file is read again at each attempt, so a port or token that has changed in the meantime
    // is picked up. A missing or unfinished file just means another try later.
    if (!read_session(session_path(g.opt), &s)) return;
    plat_socket k = plat_tcp_connect(s.port);
    if (k == PLAT_NO_SOCKET) return;
    plat_socket_nonblocking(k);
    plat_socket_nodelay(k);
    // Must be set before the hello is queued, because link_send drops lines while there is no
    // link.
    g.link = k;
    link_send("{\"op\":\"hello\",\"id\":0,\"token\":\"" + s.token + "\",\"client\":\"qvinspect\"}");
}

// Subscriptions follow the pages: nothing streams while no page is open.
void link_subscribe() {
    // Sends something only when the wish and the present state differ, so it can run on each pass.
    // link_close resets the state, and a new link is therefore subscribed again if pages are open.
    bool want = authed_pages() > 0;
    if (!g.link_ready || want == g.subscribed) return;
    g.subscribed = want;
    // The level stays subscribed without any page, so that the kept level event is up to date for
    // the next page that opens.
    own_request("subscribe", want ? ",\"skater\":30,\"log\":true,\"level\":true,\"mod\":true,\"reload\":true"
                                    ",\"screenshot\":true"
                                  : ",\"skater\":false,\"log\":false,\"level\":true,\"mod\":false,\"reload\":false"
                                    ",\"screenshot\":false");
}

// A reply's members after id and ok, as an event of this program.
std::string as_event(const char* ev, json& d) {
    json out;
    out.SetObject();
    auto& a = out.GetAllocator();
    out.AddMember("ev", rapidjson::Value(ev, a), a);
    for (auto m = d.MemberBegin(); m < d.MemberEnd(); ++m) {  // '<': clang finds != ambiguous in C++20
        std::string k = m->name.GetString();
        if (k == "id" || k == "ok") continue;
        // Name and value are copied into the new document's allocator, so the result does not
        // depend on d. A reply {"id":5,"ok":true,"n":1} becomes {"ev":"info","n":1}.
        out.AddMember(rapidjson::Value(k.c_str(), a), rapidjson::Value(m->value, a), a);
    }
    return dump(out);
}

// The picture goes out as a binary message, ahead of the JSON reply that the caller sends next.
// The file is removed whether or not it could be read.
void send_shot(page* p, const std::string& path) {
    std::string png;
    if (read_text(path, &png)) ws_send(p, png, WSLAY_BINARY_FRAME);
    std::error_code ec;
    fs::remove(path, ec);
}

void link_line(const std::string& line) {
    json d;
    d.Parse(line.c_str(), line.size());
    // A line that is not a JSON object is skipped and the link stays open.
    if (d.HasParseError() || !d.IsObject()) return;
    // Events belong to no request and go to the pages unchanged; the level event is also kept for
    // later ones.
    if (d.HasMember("ev")) {
        if (d["ev"].IsString() && strcmp(d["ev"].GetString(), "level") == 0) g.level = line;
        broadcast(line);
        return;
    }
    if (!d.HasMember("id") || !d["id"].IsInt()) return;
    int id = d["id"].GetInt();
    // A reply without a boolean ok counts as a failure.
    bool ok = d.HasMember("ok") && d["ok"].IsBool() && d["ok"].GetBool();
    if (id == 0) {  // hello
        if (!ok) {
            link_close("hello refused");
            return;
        }
        g.link_ready = true;
        json h;
        // as_event is used to drop id and ok, and its ev member is then taken out again, which
        // leaves the plain members of the reply.
        h.Parse(as_event("hello", d).c_str());
        h.RemoveMember("ev");
        g.hello = dump(h);
        fprintf(stderr, "qvinspect: connected to the game\n");
        // The subscribed flag stays false here, so link_subscribe still sends the full list as
        // soon as a page is open.
        own_request("subscribe", ",\"level\":true");  // the level's state is kept for pages to come
        broadcast(game_event());
        return;
    }
    if (id < k_own_ids) {
        // Replies to subscribe requests match neither id and end here. A failed info or mods reply
        // still clears its id, so the timer asks again.
        const char* ev = id == g.info_id ? "info" : id == g.mods_id ? "mods" : nullptr;
        if (id == g.info_id) g.info_id = 0;
        if (id == g.mods_id) g.mods_id = 0;
        if (ev && ok) broadcast(as_event(ev, d));
        return;
    }
    auto it = g.waiting.find(id);
    if (it == g.waiting.end()) return;
    // Copied before the erase, which makes the iterator and its entry invalid.
    pending w = it->second;
    g.waiting.erase(it);
    page* p = find_page(w.page);
    if (!p) return;
    // the reply with the page's own id in place of ours
    json idv;
    idv.Parse(w.id.c_str());
    // If a page asked with id 7 and the request went out as 1000, the reply comes back with 1000
    // and leaves here with 7. The value is copied because idv is gone at the end of the function.
    d["id"].CopyFrom(idv, d.GetAllocator());
    if (!w.shot.empty()) {
        p->shot_pending = false;
        if (ok) {
            // The page gets the picture itself and not the path of the temporary file.
            d.RemoveMember("path");
            send_shot(p, w.shot);
        }
    }
    ws_send(p, dump(d));
}

void link_read() {
    char buf[65536];
    for (;;) {
        // Reads until nothing is left. An end of the stream and an error both close the link, and
        // the timers then try to connect again.
        long n = plat_recv(g.link, buf, sizeof buf);
        if (n == PLAT_NET_WOULD_BLOCK) break;
        if (n <= 0) {
            link_close(n == 0 ? "closed by the game" : "error");
            return;
        }
        g.link_in.append(buf, (size_t)n);
        size_t start = 0, nl;
        // Complete lines are handled one by one, and the rest stays in link_in until the next read
        // brings its end. Each line is passed as a copy, since handling it may clear the buffer.
        while ((nl = g.link_in.find('\n', start)) != std::string::npos) {
            link_line(g.link_in.substr(start, nl - start));
            // A refused hello closes the link and empties link_in, so start would no longer fit
            // the buffer.
            if (g.link == PLAT_NO_SOCKET) return;
            start = nl + 1;
        }
        g.link_in.erase(0, start);
        if (g.link_in.size() > k_max_link_line) {
            link_close("line too long");
            return;
        }
    }
}

void link_flush() {
    while (!g.link_out.empty()) {
        long n = plat_send(g.link, g.link_out.data(), g.link_out.size());
        if (n == PLAT_NET_WOULD_BLOCK) return;
        if (n <= 0) {
            link_close("send failed");
            return;
        }
        // A send may take just part of the buffer; the remainder keeps its place at the front for
        // the next call.
        g.link_out.erase(0, (size_t)n);
    }
}

// ---- what a page may ask ------------------------------------------------------------------

enum op_kind { OP_WATCH, OP_CONTROL, OP_SHOT };
// Watching is open to every page, control to the controlling page alone, and a screenshot needs
// extra handling of its file.
struct op_row {
    const char* op;
    op_kind kind;
};
// Operations passed to the live link; the rest (hello, subscribe) stay with this program.
const op_row k_ops[] = {
    {"ping", OP_WATCH},          {"info", OP_WATCH},
    {"skater.get", OP_WATCH},    {"cam.get", OP_WATCH},
    {"mods", OP_WATCH},          {"mem.read", OP_WATCH},
    {"screenshot", OP_SHOT},     {"skater.set", OP_CONTROL},
    {"cam.free", OP_CONTROL},    {"cam.set", OP_CONTROL},
    {"game.pause", OP_CONTROL},  {"game.resume", OP_CONTROL},
    {"reload", OP_CONTROL},      {"script.reload", OP_CONTROL},
    {"qb.run", OP_CONTROL},      {"mod.call", OP_CONTROL},
    {"restart", OP_CONTROL},     {"node.move", OP_CONTROL},
    {"level.load", OP_CONTROL},  {"debug.draw", OP_CONTROL},
    {"debug.lines", OP_CONTROL}, {"debug.mesh", OP_CONTROL},
    {"debug.mask", OP_CONTROL},
};

// The id is given as JSON text so that it returns to the page in the form it was sent; -1 stands
// for a request without a usable one.
void page_error(page* p, const std::string& id, const char* code, const std::string& msg) {
    json d;
    d.SetObject();
    auto& a = d.GetAllocator();
    json idv;
    idv.Parse(id.c_str());
    d.AddMember("id", rapidjson::Value(idv, a), a);
    d.AddMember("ok", false, a);
    d.AddMember("error", rapidjson::Value(code, a), a);
    d.AddMember("msg", rapidjson::Value(msg.c_str(), a), a);
    ws_send(p, dump(d));
}

// Checks in turn that the operation is listed, that this page may use it and that the game is
// there, and answers the first failure itself. A request that passes is sent on with its other
// members unchanged.
void page_request(page* p, const char* text, size_t len) {
    json d;
    d.Parse(text, len);
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("op") || !d["op"].IsString()) {
        page_error(p, "-1", "bad_request", "an object with op expected");
        return;
    }
    std::string id = d.HasMember("id") && d["id"].IsNumber() ? dump(d["id"]) : "-1";
    std::string op = d["op"].GetString();
    const op_row* row = nullptr;
    for (const op_row& r : k_ops)
        if (op == r.op) row = &r;
    if (!row) {
        page_error(p, id, "not_offered", op + " is not offered by the inspector");
        return;
    }
    if (row->kind == OP_CONTROL && p->id != g.controller) {
        page_error(p, id, "watch_only", "another page controls the game");
        return;
    }
    if (!g.link_ready) {
        page_error(p, id, "no_game", "the game is not connected");
        return;
    }
    pending w{p->id, id, ""};
    auto& a = d.GetAllocator();
    if (row->kind == OP_SHOT) {
        if (p->shot_pending) {
            page_error(p, id, "busy", "a screenshot is still pending");
            return;
        }
        // The path is chosen here and replaces one the page may have sent, so the game writes the
        // picture into this run's own folder. The counter keeps the names apart.
        w.shot = (g.shots / ("shot_" + std::to_string(++g.shot_count) + ".png")).string();
        d.RemoveMember("path");
        d.AddMember("path", rapidjson::Value(w.shot.c_str(), a), a);
        p->shot_pending = true;
    }
    int ours = g.next_id;
    // Starts over at 1000 after 0x3FFFFFFF, so the numbers never reach into the range of this
    // program's own requests.
    g.next_id = g.next_id >= 0x3FFFFFFF ? k_own_ids : g.next_id + 1;
    // The old id is removed first because AddMember does not look for a member of the same name,
    // and the line would carry two.
    d.RemoveMember("id");
    d.AddMember("id", ours, a);
    g.waiting[ours] = w;
    link_send(dump(d));
}

// ---- WebSocket ----------------------------------------------------------------------------

ssize_t ws_recv_cb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* user) {
    page* p = (page*)user;
    // These bytes were read together with the HTTP head and come first in the stream, so they must
    // be used up before the socket is read again.
    if (!p->rest.empty()) {  // bytes that came with the upgrade request
        size_t n = std::min(len, p->rest.size());
        memcpy(buf, p->rest.data(), n);
        p->rest.erase(0, n);
        return (ssize_t)n;
    }
    long n = plat_recv(p->s, buf, len);
    if (n > 0) return n;
    // A closed connection, where n is 0, counts as a failure like an error does; page_io then
    // marks the page dead.
    wslay_event_set_error(ctx, n == PLAT_NET_WOULD_BLOCK ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

ssize_t ws_send_cb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int, void* user) {
    page* p = (page*)user;
    // Claiming that the bytes were sent lets wslay drop its own answers, such as a pong, where an
    // error would end the connection.
    if (p->phase != PAGE_AUTHED || p->dead) return (ssize_t)len;  // nothing before the token
    long n = plat_send(p->s, data, len);
    if (n > 0) return n;
    wslay_event_set_error(ctx, n == PLAT_NET_WOULD_BLOCK ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

int ws_genmask_cb(wslay_event_context_ptr, uint8_t* buf, size_t len, void*) {
    return plat_random_bytes(buf, len) == 0 ? 0 : -1;
}

// The first message must be {"token": ...} with this run's token; anything else closes.
bool token_ok(const uint8_t* msg, size_t len) {
    json d;
    d.Parse((const char*)msg, len);
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("token") || !d["token"].IsString()) return false;
    // The length comes from the parser, so a zero character inside the string does not cut the
    // comparison short.
    return same_text(std::string(d["token"].GetString(), d["token"].GetStringLength()), g.token);
}

void ws_msg_cb(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* user) {
    page* p = (page*)user;
    // One read can deliver several messages, and those after the one that ended the page are
    // ignored.
    if (p->dead) return;
    if (p->phase == PAGE_TOKEN) {
        if (arg->opcode != WSLAY_TEXT_FRAME || !token_ok(arg->msg, arg->msg_length)) {
            fprintf(stderr, "qvinspect: page %u: no token in its first message: closed\n", p->id);
            p->dead = true;
            return;
        }
        // The phase must change before anything is sent, because ws_send passes over a page in any
        // other phase.
        p->phase = PAGE_AUTHED;
        ws_send(p, game_event());
        pick_controller();
        // If this page has just become the controller, pick_controller has told it already;
        // otherwise it learns here that it may only watch. Either way it gets one control message.
        if (p->id != g.controller) send_control(p);
        return;
    }
    if (arg->opcode == WSLAY_TEXT_FRAME) page_request(p, (const char*)arg->msg, arg->msg_length);
}

void ws_frame_start_cb(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
    page* p = (page*)user;
    // Continuation frames are let through because a text message may be split over several frames.
    if (p->phase == PAGE_TOKEN && arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_CONTINUATION_FRAME) {
        p->dead = true;  // a ping or binary frame before the token
    }
}

// The order is fixed by wslay's structure; the two empty places are for pieces of a frame and the
// end of a frame, which are not needed here.
const wslay_event_callbacks k_ws_callbacks = {ws_recv_cb, ws_send_cb, ws_genmask_cb, ws_frame_start_cb,
                                              nullptr,    nullptr,    ws_msg_cb};

// ---- HTTP ---------------------------------------------------------------------------------

struct asset {
    const char* path;
    const char* type;
    const char* data;
    // A pointer, because the lengths are defined outside this file and their values are not
    // constants here, while their addresses are.
    const size_t* len;
};
const asset k_assets[] = {
    {"/", "text/html; charset=utf-8", qvinspect_index_html, &qvinspect_index_html_len},
    {"/index.html", "text/html; charset=utf-8", qvinspect_index_html, &qvinspect_index_html_len},
    {"/app.js", "text/javascript; charset=utf-8", qvinspect_app_js, &qvinspect_app_js_len},
    {"/style.css", "text/css; charset=utf-8", qvinspect_style_css, &qvinspect_style_css_len},
};

// Just fills the output buffer. page_flush sends it and closes the connection afterwards, so one
// connection serves one answer.
void http_reply(page* p, const char* status, const char* type, const char* body, size_t len) {
    char head[1024];
    snprintf(head, sizeof head,
             "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
             "Content-Security-Policy: default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
             "frame-ancestors 'none'\r\nConnection: close\r\n\r\n",
             status, type, len);
    p->out = head;
    p->out.append(body, len);
    p->close_after = true;
}

void http_refuse(page* p, const char* status, const char* why) {
    fprintf(stderr, "qvinspect: refused a request: %s\n", why);
    http_reply(p, status, "text/plain; charset=utf-8", why, strlen(why));
}

// Builds the answer that the WebSocket handshake asks for: SHA-1 over the key and a fixed text,
// then base64. The 20 bytes give 28 characters.
std::string accept_key(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, in.size(), (const uint8_t*)in.data());
    sha1_digest(&c, sizeof digest, digest);
    char out[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE) + 1];
    base64_encode_raw(out, sizeof digest, digest);
    // base64_encode_raw writes no closing zero, which the conversion to a string needs.
    out[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE)] = 0;
    return out;
}

// The port has to match as well as the name. A foreign name that resolves to this machine still
// stands in the Host header and is turned away.
bool host_ok(const std::string& host) { return host == g.allowed_host[0] || lower_equal(host, g.allowed_host[1]); }

void http_request(page* p) {
    if (!host_ok(p->host)) return http_refuse(p, "403 Forbidden", "foreign Host");
    // Without a ? or # the search gives npos and the whole URL is kept; /app.js?v=2 becomes
    // /app.js.
    std::string path = p->url.substr(0, p->url.find_first_of("?#"));
    if (p->parser.method != HTTP_GET) return http_refuse(p, "405 Method Not Allowed", "GET only");
    if (!p->parser.upgrade) {
        for (const asset& a : k_assets)
            if (path == a.path) return http_reply(p, "200 OK", a.type, a.data, *a.len);
        return http_refuse(p, "404 Not Found", "no such page");
    }
    if (path != "/ws" || !lower_equal(p->upgrade, "websocket") || p->ws_key.empty() || p->ws_version != "13")
        return http_refuse(p, "400 Bad Request", "not a WebSocket upgrade");
    // Browsers let a page of any site open a WebSocket to this machine and send that site's origin
    // along, so it has to be compared here. A request with no Origin is refused too.
    if (p->origin != g.allowed_origin[0] && p->origin != g.allowed_origin[1])
        return http_refuse(p, "403 Forbidden", "foreign Origin");
    if (authed_pages() >= k_max_pages) return http_refuse(p, "503 Service Unavailable", "too many pages");
    p->out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             accept_key(p->ws_key) + "\r\n\r\n";
    // The page is handed over as user data, which is how the callbacks find it again.
    wslay_event_context_server_init(&p->ws, &k_ws_callbacks, p);
    wslay_event_config_set_max_recv_msg_length(p->ws, k_max_ws_message);
    p->phase = PAGE_TOKEN;
    p->opened = now_s();
}

// Header names are compared in lower case because HTTP does not tell the cases apart. Headers not
// listed are dropped, and both buffers are emptied for the next one.
void end_header(page* p) {
    std::string f = p->field;
    for (char& ch : f) ch = (char)tolower((unsigned char)ch);
    if (f == "host") p->host = p->value;
    else if (f == "origin") p->origin = p->value;
    else if (f == "upgrade") p->upgrade = p->value;
    else if (f == "sec-websocket-key") p->ws_key = p->value;
    else if (f == "sec-websocket-version") p->ws_version = p->value;
    p->field.clear();
    p->value.clear();
}

int on_url(http_parser* h, const char* at, size_t n) {
    ((page*)h->data)->url.append(at, n);
    return 0;
}
int on_field(http_parser* h, const char* at, size_t n) {
    page* p = (page*)h->data;
    // The parser may deliver a name or a value in several pieces. The first piece of a name after
    // a value shows that the header before it is complete.
    if (p->in_value) end_header(p);
    p->in_value = false;
    p->field.append(at, n);
    return 0;
}
int on_value(http_parser* h, const char* at, size_t n) {
    page* p = (page*)h->data;
    p->in_value = true;
    p->value.append(at, n);
    return 0;
}
int on_headers_done(http_parser* h) {
    page* p = (page*)h->data;
    // No further name follows the last header, so it has to be stored here.
    if (p->in_value) end_header(p);
    p->head_done = true;
    return 0;
}

http_parser_settings parser_settings() {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_field;
    s.on_header_value = on_value;
    s.on_headers_complete = on_headers_done;
    return s;
}
const http_parser_settings k_http = parser_settings();

void page_http_read(page* p) {
    char buf[4096];
    long n = plat_recv(p->s, buf, sizeof buf);
    if (n == PLAT_NET_WOULD_BLOCK) return;
    if (n <= 0) {
        p->dead = true;
        return;
    }
    size_t used = http_parser_execute(&p->parser, &k_http, buf, (size_t)n);
    if (p->parser.http_errno != HPE_OK && !p->parser.upgrade) {
        http_refuse(p, "400 Bad Request", http_errno_description((http_errno)p->parser.http_errno));
        return;
    }
    if (p->parser.nread > k_max_request) return http_refuse(p, "431 Request Header Fields Too Large", "too long");
    // The head may arrive over several reads; the parser keeps its place between them.
    if (!p->head_done) return;
    // The parser stops at the end of an upgrade request. What follows in the buffer already
    // belongs to the WebSocket and is kept for ws_recv_cb.
    if (p->parser.upgrade) p->rest.assign(buf + used, (size_t)n - used);
    http_request(p);
}

void page_flush(page* p) {
    while (!p->out.empty()) {
        long n = plat_send(p->s, p->out.data(), p->out.size());
        if (n == PLAT_NET_WOULD_BLOCK) return;
        if (n <= 0) {
            p->dead = true;
            return;
        }
        p->out.erase(0, (size_t)n);
    }
    // Reached when all bytes are out, so an answer is not cut off by the close.
    if (p->close_after) p->dead = true;
}

void page_io(page* p, int got) {
    if (p->dead) return;
    if (!p->out.empty() || p->close_after) {
        page_flush(p);
        return;  // the head of an upgrade goes out before any frame
    }
    if (p->phase == PAGE_HTTP) {
        if (got & PLAT_POLL_IN) page_http_read(p);
        if (!p->out.empty()) page_flush(p);
        return;
    }
    // Leftover bytes count as input too: they have already been read from the socket, so the poll
    // would not report them.
    if (((got & PLAT_POLL_IN) || !p->rest.empty()) && wslay_event_want_read(p->ws) && wslay_event_recv(p->ws) != 0)
        p->dead = true;
    if (!p->dead && wslay_event_want_write(p->ws) && wslay_event_send(p->ws) != 0) p->dead = true;
    // Once the closing handshake is over wslay wants neither to read nor to write.
    if (!wslay_event_want_read(p->ws) && !wslay_event_want_write(p->ws)) p->dead = true;  // closed
}

void page_free(page* p) {
    plat_socket_close(p->s);
    if (p->ws) wslay_event_context_free(p->ws);
    // Requests of this page are forgotten, so their late replies find no entry and are dropped.
    // The caller takes the pointer out of the list.
    for (auto it = g.waiting.begin(); it != g.waiting.end();) {
        if (it->second.page == p->id) it = g.waiting.erase(it);
        else ++it;
    }
    delete p;
}

// ---- main loop ----------------------------------------------------------------------------

void timers() {
    double t = now_s();
    if (g.link == PLAT_NO_SOCKET && t >= g.next_try) {
        // Set before the attempt, so a failed connection waits half a second like any other.
        g.next_try = t + 0.5;
        link_try();
    }
    link_subscribe();
    if (!g.link_ready || authed_pages() == 0) return;
    if (!g.info_id && t >= g.next_info) {  // the status line: four times a second
        g.next_info = t + 0.25;
        g.info_id = own_request("info");
    }
    if (!g.mods_id && t >= g.next_mods) {  // the mods' profile: once a second
        g.next_mods = t + 1.0;
        g.mods_id = own_request("mods");
    }
}

void loop() {
    std::vector<plat_pollfd> fds;
    while (!g_stop) {
        timers();
        fds.clear();
        fds.push_back({g.listener, PLAT_POLL_IN, 0});
        if (g.link != PLAT_NO_SOCKET)
            fds.push_back({g.link, PLAT_POLL_IN | (g.link_out.empty() ? 0 : PLAT_POLL_OUT), 0});
        // The listener is entry 0, the link entry 1 if there is one, and the pages follow in list
        // order, so page i is found at first_page + i.
        size_t first_page = fds.size();
        for (page* p : g.pages) {
            int want = PLAT_POLL_IN;
            if (!p->out.empty() || (p->ws && wslay_event_want_write(p->ws))) want |= PLAT_POLL_OUT;
            fds.push_back({p->s, want, 0});
        }
        // The timeout lets the timers and the stop flag be looked at while nothing arrives. If the
        // poll itself fails, the pause keeps the loop from spinning.
        if (plat_poll(fds.data(), fds.size(), 20) < 0) plat_sleep_ms(20);
        if (fds[0].got & PLAT_POLL_IN) {
            plat_socket s;
            while ((s = plat_tcp_accept(g.listener)) != PLAT_NO_SOCKET) {
                if (!plat_socket_peer_loopback(s) || g.pages.size() >= 4 * k_max_pages) {
                    plat_socket_close(s);
                    continue;
                }
                plat_socket_nonblocking(s);
                plat_socket_nodelay(s);
                page* p = new page;
                p->s = s;
                p->id = g.next_page++;
                p->opened = now_s();
                http_parser_init(&p->parser, HTTP_REQUEST);
                p->parser.data = p;
                // Added at the end, so the pages before it keep their places in the poll list
                // built for this pass.
                g.pages.push_back(p);
            }
        }
        if (g.link != PLAT_NO_SOCKET) {
            // A link is opened in timers, before the poll list is built, so a link that exists
            // here has entry 1.
            int got = fds[1].got;
            if (got & PLAT_POLL_IN) link_read();
            if (g.link != PLAT_NO_SOCKET && !g.link_out.empty()) link_flush();
        }
        double t = now_s();
        for (size_t i = 0; i < g.pages.size(); i++) {
            page* p = g.pages[i];
            // A page accepted during this pass has no poll entry yet and gets no events until the
            // next one.
            int got = first_page + i < fds.size() ? fds[first_page + i].got : 0;
            page_io(p, got | PLAT_POLL_OUT);
            // Also ends a connection that is slow to send its HTTP request, not just one that
            // holds back its token.
            if (p->phase != PAGE_AUTHED && t - p->opened > k_token_wait_s) p->dead = true;
        }
        bool gone = false;
        for (size_t i = 0; i < g.pages.size();) {
            // After an erase the next page moves to place i, so i is raised only when a page
            // stays.
            if (g.pages[i]->dead) {
                page_free(g.pages[i]);
                g.pages.erase(g.pages.begin() + (long)i);
                gone = true;
            } else {
                i++;
            }
        }
        if (gone) pick_controller();
        // Sends what the pages asked for during this pass at once, without waiting for the next
        // poll.
        if (g.link != PLAT_NO_SOCKET && !g.link_out.empty()) link_flush();
    }
}

int usage(const char* msg) {
    if (msg) fprintf(stderr, "qvinspect: %s\n", msg);
    fprintf(stderr, "usage: qvinspect [--mods DIR | --session FILE] [--port N]\n"
                    "Serves the game inspector on http://127.0.0.1:PORT/ and prints the address to open.\n"
                    "  --mods DIR      the mods folder holding the live link's livelink.json\n"
                    "  --session FILE  the live link's session file itself\n"
                    "  --port N        the page's port (default: a free one)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(nullptr);
        // Every option besides help takes a value, so a last word without one is an error before
        // its name is even looked at.
        if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
        std::string v = argv[++i];
        if (a == "--mods") g.opt.mods = v;
        else if (a == "--session") g.opt.session = v;
        else if (a == "--port") {
            char* end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            // The number must use up the whole text, so 80x is refused. 0 is refused too; leaving
            // the option out asks for a free port.
            if (!end || *end || n < 1 || n > 65535) return usage(("bad port: " + v).c_str());
            g.opt.port = (uint16_t)n;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (plat_net_init() != 0) {
        fprintf(stderr, "qvinspect: no network stack\n");
        return 1;
    }
    uint8_t raw[32];
    if (plat_random_bytes(raw, sizeof raw) != 0) {
        fprintf(stderr, "qvinspect: no random source for the token\n");
        return 1;
    }
    char hex[65];
    // Each call writes two digits and a zero, and the next call overwrites that zero: 32 bytes
    // make 64 digits and one closing zero, which fills the 65 characters.
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    memset(raw, 0, sizeof raw);
    g.token = hex;
    g.listener = plat_tcp_listen(g.opt.port, &g.port);
    if (g.listener == PLAT_NO_SOCKET) {
        fprintf(stderr, "qvinspect: cannot listen on 127.0.0.1:%u\n", (unsigned)g.opt.port);
        return 1;
    }
    plat_socket_nonblocking(g.listener);
    std::string port = std::to_string(g.port);
    // Built from the port that was really opened, which is known only after the listen call. The
    // numeric form must stay first, because host_ok compares the two in different ways.
    g.allowed_host[0] = "127.0.0.1:" + port;
    g.allowed_host[1] = "localhost:" + port;
    g.allowed_origin[0] = "http://127.0.0.1:" + port;
    g.allowed_origin[1] = "http://localhost:" + port;
    std::error_code ec;
    uint8_t tag[8];
    plat_random_bytes(tag, sizeof tag);
    char tag_hex[17];
    for (int i = 0; i < 8; i++) snprintf(tag_hex + 2 * i, 3, "%02x", tag[i]);
    // The random part gives each run its own folder, so two inspectors do not remove each other's
    // pictures.
    g.shots = fs::temp_directory_path(ec) / (std::string("qvinspect-") + tag_hex);
    fs::create_directories(g.shots, ec);
    if (!ec) fs::permissions(g.shots, fs::perms::owner_all, fs::perm_options::replace, ec);  // the user's only
    if (ec) {
        fprintf(stderr, "qvinspect: cannot make a folder for screenshots: %s\n", ec.message().c_str());
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // The token stands after the #, a part of the address that browsers do not send in their
    // requests.
    printf("qvinspect: open http://127.0.0.1:%u/#t=%s\n", (unsigned)g.port, g.token.c_str());
    // Output to a pipe is buffered, and without this the address could stay unseen for as long as
    // the loop runs.
    fflush(stdout);
    loop();
    for (page* p : g.pages) page_free(p);
    if (g.link != PLAT_NO_SOCKET) plat_socket_close(g.link);
    plat_socket_close(g.listener);
    // Takes along pictures that were never fetched; an error here is ignored, as the program is
    // ending.
    fs::remove_all(g.shots, ec);
    return 0;
}
