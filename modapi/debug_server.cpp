// debug_server.cpp - the debugger's loopback server: one client at a time,
// Content-Length framing, the session file and the attach token. The thread
// answers initialize and attach itself (no Lua is involved) and queues every
// other request for the game thread.
#include "debug.h"
#include "modapi.h"

#include "platform/platform.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A connection made while another client is attached: its first request gets
// an error response, then it is closed (silent ones after a second).
struct refused_client {
    plat_socket s;
    std::string in;
    // Deadline on the plat_tick_ms clock, set once at accept. A partial request does not extend
    // it.
    uint64_t until;
};
enum { MAX_REFUSED = 4, REFUSED_MS = 1000 };

// While the thread runs, listener, client, in, connected_at and refused are touched by it alone
// and need no lock. The fields from inbox to close_after_send are shared with the callers of the
// debug_server_ functions and are used under lock. Start and stop handle the rest while no thread
// is running.
struct server_state {
    plat_thread* thread;
    std::atomic<bool> stop;
    plat_socket listener = PLAT_NO_SOCKET;
    plat_socket client = PLAT_NO_SOCKET;
    uint16_t port;
    char token[65];
    std::string session_path, session_text;
    int attach_ms;
    uint64_t connected_at;
    std::string in;    // bytes received, not yet a whole message
    plat_rlock* lock;  // inbox, outbox and the flags below
    std::deque<std::string> inbox;
    // Holds bytes that are already framed, so messages can be appended back to back and sent as
    // one block.
    std::string outbox;
    // lost stays set after an attached client drops, until debug_server_take_lost reads it or the
    // next attach clears it.
    bool attached, lost, close_after_send;
    std::atomic<int> seq;
    std::vector<refused_client> refused;  // further clients, answered with an error and closed
};

server_state S;

// Calling this without a client does nothing, so callers may repeat it after flush_out has already
// closed the connection. lost is raised only if the client was still attached, so a close asked
// for through debug_server_close_after_send is not reported as a loss.
void drop_client() {
    if (S.client == PLAT_NO_SOCKET) return;
    plat_socket_close(S.client);
    S.client = PLAT_NO_SOCKET;
    S.in.clear();
    plat_rlock_enter(S.lock);
    if (S.attached) S.lost = true;
    S.attached = false;
    S.close_after_send = false;
    S.inbox.clear();
    S.outbox.clear();
    plat_rlock_leave(S.lock);
}

// The length counts the bytes of the JSON only, not the header: "{}" becomes "Content-Length: 2",
// a blank line, then "{}".
std::string frame(const std::string& json) {
    char head[48];
    snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", json.size());
    return head + json;
}

// Unlike debug_server_send this does not look at attached, because replies to initialize and to a
// failed attach go out before any client is attached.
void queue_out(const std::string& json) {
    plat_rlock_enter(S.lock);
    S.outbox += frame(json);
    plat_rlock_leave(S.lock);
}

std::string initialize_body() {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.StartObject();
    static const char* const caps[] = {"supportsConfigurationDoneRequest",
                                       "supportsConditionalBreakpoints",
                                       "supportsHitConditionalBreakpoints",
                                       "supportsEvaluateForHovers",
                                       "supportsLogPoints",
                                       "supportsSetVariable",
                                       "supportsFunctionBreakpoints",
                                       "supportsLoadedSourcesRequest",
                                       "supportsCompletionsRequest"};
    for (const char* c : caps) {
        w.Key(c);
        w.Bool(true);
    }
    w.Key("exceptionBreakpointFilters");
    w.StartArray();
    w.StartObject();
    w.Key("filter");
    w.String("error");
    w.Key("label");
    w.String("Mod errors");
    w.Key("description");
    w.String("Stop at an error the host would log, before it is logged");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return std::string(b.GetString(), b.GetSize());
}

// Only a successful initialize carries a real body; a successful attach gets an empty object, and
// on failure the body is ignored by debug_response.
void respond(int request_seq, const char* command, bool ok, const char* message) {
    bool init = ok && strcmp(command, "initialize") == 0;
    queue_out(debug_response(request_seq, command, ok ? nullptr : message, init ? initialize_body() : "{}"));
}

// The name goes into the JSON unescaped and must fit the 128 bytes with the rest, so pass only
// short plain names.
void send_event(const char* name) {
    char json[128];
    snprintf(json, sizeof json, "{\"seq\":%d,\"type\":\"event\",\"event\":\"%s\"}", debug_server_next_seq(), name);
    queue_out(json);
}

// The whole 64 characters are compared whatever the input, so the time taken
// tells nothing about how much of a guess was right.
bool token_matches(const char* given, size_t len) {
    unsigned diff = len != 64 ? 1u : 0u;
    // Differences are gathered with OR and never cleared. Past the end of a short input a zero
    // stands in, which avoids reading beyond it. An input of 70 characters that starts with the
    // right 64 still fails, because the length test has already set diff to 1.
    for (size_t i = 0; i < 64; i++) diff |= (unsigned)(uint8_t)S.token[i] ^ (unsigned)(uint8_t)(i < len ? given[i] : 0);
    return diff == 0;
}

// false: the connection ends.
bool handle_message(const char* body, size_t len) {
    rapidjson::Document d;
    // Parsing does not modify the body, so the same bytes can be put in the inbox below as they
    // arrived.
    d.Parse(body, len);
    if (d.HasParseError() || !d.IsObject()) return false;
    auto type = d.FindMember("type");
    auto command = d.FindMember("command");
    auto seq = d.FindMember("seq");
    if (type == d.MemberEnd() || !type->value.IsString() || strcmp(type->value.GetString(), "request") != 0 ||
        command == d.MemberEnd() || !command->value.IsString() || seq == d.MemberEnd() || !seq->value.IsInt())
        return false;
    const char* cmd = command->value.GetString();
    int rseq = seq->value.GetInt();
    plat_rlock_enter(S.lock);
    bool attached = S.attached;
    plat_rlock_leave(S.lock);
    if (attached) {
        if (strcmp(cmd, "initialize") == 0 || strcmp(cmd, "attach") == 0) {
            respond(rseq, cmd, false, "already attached");
            return true;
        }
        // From here the game thread owns the request: it gets the raw body through
        // debug_server_take and parses it itself. With 4096 requests waiting, the next one returns
        // false and ends the connection.
        plat_rlock_enter(S.lock);
        bool room = S.inbox.size() < 4096;  // a client that floods a held game thread is dropped
        if (room) S.inbox.emplace_back(body, len);
        plat_rlock_leave(S.lock);
        return room;
    }
    if (strcmp(cmd, "initialize") == 0) {
        respond(rseq, cmd, true, nullptr);
        return true;
    }
    if (strcmp(cmd, "attach") != 0) {
        // The reply is only queued here; read_client flushes it after seeing false and then
        // closes.
        respond(rseq, cmd, false, "attach first (with the token of modapi_debug.json)");
        return false;
    }
    const char* token = "";
    size_t token_len = 0;
    auto args = d.FindMember("arguments");
    if (args != d.MemberEnd() && args->value.IsObject()) {
        auto t = args->value.FindMember("token");
        if (t != args->value.MemberEnd() && t->value.IsString()) {
            token = t->value.GetString();
            token_len = t->value.GetStringLength();
        }
    }
    if (!token_matches(token, token_len)) {
        respond(rseq, cmd, false, "wrong or missing token");
        return false;
    }
    // Clearing lost keeps the loss of an earlier client from being reported against this one. The
    // attach response is queued before the initialized event, so the client receives them in that
    // order.
    plat_rlock_enter(S.lock);
    S.attached = true;
    S.lost = false;
    plat_rlock_leave(S.lock);
    respond(rseq, cmd, true, nullptr);
    send_event("initialized");
    modapi_log(PS3MOD_LOG_INFO, "debugger: client attached");
    return true;
}

// Sends what is queued, blocking briefly; the final reply before a close must get out.
void flush_out(bool final_send) {
    plat_rlock_enter(S.lock);
    std::string out;
    // Taking the whole outbox by swap lets the slow sending below run without the lock, so the
    // game thread can go on queueing. close_now is read under the same lock, so whatever was
    // queued before the close was requested is in this batch.
    out.swap(S.outbox);
    bool close_now = S.close_after_send;
    plat_rlock_leave(S.lock);
    size_t done = 0;
    // One deadline covers the whole batch, not each send. It is tested only when the socket cannot
    // take more; past it the client is dropped with the remainder unsent.
    uint64_t until = plat_tick_ms() + (final_send ? 200 : 2000);
    while (done < out.size() && S.client != PLAT_NO_SOCKET) {
        long n = plat_send(S.client, out.data() + done, out.size() - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n == PLAT_NET_WOULD_BLOCK && plat_tick_ms() < until) {
            plat_pollfd p{S.client, PLAT_POLL_OUT, 0};
            plat_poll(&p, 1, 10);
        } else {
            drop_client();
            return;
        }
    }
    if (close_now) drop_client();
}

// Reads until the socket has nothing more, which relies on accept_client having made it
// non-blocking.
void read_client() {
    char buf[8192];
    for (;;) {
        long n = plat_recv(S.client, buf, sizeof buf);
        if (n == PLAT_NET_WOULD_BLOCK) return;
        if (n <= 0) {
            drop_client();
            return;
        }
        S.in.append(buf, (size_t)n);
        // One read may hold several messages or just part of one. Whole messages are handled from
        // the front, and an incomplete tail stays in S.in for the next read.
        for (;;) {
            size_t at = 0, len = 0;
            int rc = debug_frame_parse(S.in.data(), S.in.size(), &at, &len);
            if (rc < 0) {
                modapi_log(PS3MOD_LOG_WARN, "debugger: malformed or oversized message; connection closed");
                drop_client();
                return;
            }
            if (rc == 0) break;
            bool keep = handle_message(S.in.data() + at, len);
            // The body pointer given to handle_message points into S.in, so the bytes are removed
            // only after it returns. at + len covers header and body.
            S.in.erase(0, at + len);
            if (!keep) {
                modapi_log(
                    PS3MOD_LOG_WARN,
                    "debugger: not a request, a wrong or missing token, or a request before attach; connection closed");
                flush_out(true);
                drop_client();
                return;
            }
        }
        // A read that did not fill the buffer has emptied the socket for now; a full 8192 bytes
        // may have more behind it, so the loop goes round again.
        if ((long)sizeof buf > n) return;
    }
}

// Reads a refused client's first request and answers it; false once it is done with.
bool serve_refused(refused_client& r) {
    char buf[2048];
    long n = plat_recv(r.s, buf, sizeof buf);
    if (n == PLAT_NET_WOULD_BLOCK) return plat_tick_ms() < r.until;
    if (n <= 0) return false;
    r.in.append(buf, (size_t)n);
    size_t at = 0, len = 0;
    int rc = debug_frame_parse(r.in.data(), r.in.size(), &at, &len);
    // An incomplete request is waited for only until the deadline and while less than 4096 bytes
    // have come in.
    if (rc == 0) return plat_tick_ms() < r.until && r.in.size() < 4096;
    if (rc < 0) return false;
    rapidjson::Document d;
    d.Parse(r.in.data() + at, len);
    if (d.HasParseError() || !d.IsObject()) return false;
    auto seq = d.FindMember("seq");
    auto command = d.FindMember("command");
    if (seq == d.MemberEnd() || !seq->value.IsInt() || command == d.MemberEnd() || !command->value.IsString())
        return false;
    std::string out = frame(debug_response(seq->value.GetInt(), command->value.GetString(),
                                           "another debugger client is attached (one at a time)", "{}"));
    plat_send(r.s, out.data(), out.size());  // small: fits the socket buffer
    return false;
}

void serve_refused_all() {
    // Erasing moves the next entry into slot i, so the index advances only when an entry is kept.
    for (size_t i = 0; i < S.refused.size();) {
        if (serve_refused(S.refused[i])) {
            i++;
            continue;
        }
        plat_socket_close(S.refused[i].s);
        S.refused.erase(S.refused.begin() + (long)i);
    }
}

void accept_client() {
    plat_socket s = plat_tcp_accept(S.listener);
    if (s == PLAT_NO_SOCKET) return;
    if (!plat_socket_peer_loopback(s)) {
        plat_socket_close(s);  // only from this machine
        return;
    }
    if (S.client != PLAT_NO_SOCKET) {  // one client at a time
        // At most four refused connections wait for their answer; a further one is closed at once
        // without a reply.
        if (S.refused.size() >= MAX_REFUSED) {
            plat_socket_close(s);
            return;
        }
        plat_socket_nonblocking(s);
        S.refused.push_back({s, "", plat_tick_ms() + REFUSED_MS});
        return;
    }
    plat_socket_nonblocking(s);
    plat_socket_nodelay(s);
    S.client = s;
    S.in.clear();
    // Starts the attach timeout that server_main checks.
    S.connected_at = plat_tick_ms();
}

void server_main(void*) {
    while (!S.stop.load()) {
        plat_pollfd fds[2] = {{S.listener, PLAT_POLL_IN, 0}, {S.client, PLAT_POLL_IN, 0}};
        size_t n = S.client != PLAT_NO_SOCKET ? 2 : 1;
        plat_rlock_enter(S.lock);
        bool pending = !S.outbox.empty() || S.close_after_send;
        bool attached = S.attached;
        plat_rlock_leave(S.lock);
        // Writability is asked for only when something is pending; an idle socket is nearly always
        // writable and would make the poll return at once in every round.
        if (pending && n == 2) fds[1].want |= PLAT_POLL_OUT;
        // Neither a message queued by another thread nor data from a refused client wakes this
        // poll, so the timeout bounds how long they wait: 1 ms with work pending, otherwise 10 ms.
        plat_poll(fds, n, pending || !S.refused.empty() ? 1 : 10);
        if (fds[0].got) accept_client();
        serve_refused_all();
        // n was fixed before accept_client ran, so a client accepted in this round is first served
        // in the next one, when it is part of the poll set.
        if (n == 2 && S.client != PLAT_NO_SOCKET) {
            if (fds[1].got & PLAT_POLL_IN) read_client();
            if (S.client != PLAT_NO_SOCKET) flush_out(false);
            if (S.client != PLAT_NO_SOCKET && !attached && plat_tick_ms() - S.connected_at > (uint64_t)S.attach_ms) {
                // The earlier copy of attached predates read_client, so the flag is read again;
                // otherwise a client whose attach arrived in this very round could be dropped as
                // too late.
                plat_rlock_enter(S.lock);
                bool now_attached = S.attached;
                plat_rlock_leave(S.lock);
                if (!now_attached) drop_client();
            }
        }
    }
    flush_out(true);  // the last event ("terminated")
    drop_client();
    for (refused_client& r : S.refused) plat_socket_close(r.s);
    S.refused.clear();
}

// Each byte gives two digits, high half first, so 0xa7 becomes "a7" and 32 bytes give 64
// characters. An empty result means no random bytes were available, and debug_server_start refuses
// it by its length.
std::string hex_token() {
    uint8_t raw[32];
    if (plat_random_bytes(raw, sizeof raw) != 0) return "";
    std::string t;
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : raw) {
        t.push_back(digits[b >> 4]);
        t.push_back(digits[b & 15]);
    }
    memset(raw, 0, sizeof raw);
    return t;
}

}  // namespace

// Returns 1 with the body's offset and length, 0 when more bytes are needed, and -1 when the
// stream cannot be used. The outputs are written only on 1. For "Content-Length: 2", a blank line
// and "{}" the header text ends at 17, the body starts at 21, and all 23 bytes are needed.
int debug_frame_parse(const char* buf, size_t len, size_t* body_at, size_t* body_len) {
    const char* end = nullptr;
    size_t scan = len < (size_t)DEBUG_MAX_HEADER ? len : (size_t)DEBUG_MAX_HEADER;
    // Written as i + 3 < scan so that a buffer shorter than four bytes skips the loop instead of
    // wrapping below zero.
    for (size_t i = 0; i + 3 < scan; i++) {
        if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n') {
            end = buf + i;
            break;
        }
    }
    if (!end) return len >= DEBUG_MAX_HEADER ? -1 : 0;
    // header lines "Name: value"; exactly one Content-Length of decimal digits
    long long content = -1;
    // end stands at the start of the closing four bytes, so the last header line has no line break
    // before end; its eol equals end, and the step of two then finishes the loop.
    for (const char* line = buf; line < end;) {
        const char* eol = line;
        while (eol < end && !(eol[0] == '\r' && eol[1] == '\n')) eol++;
        static const char k_name[] = "Content-Length:";
        size_t kn = sizeof k_name - 1;
        if ((size_t)(eol - line) >= kn && strncmp(line, k_name, kn) == 0) {
            if (content >= 0) return -1;
            const char* p = line + kn;
            while (p < eol && *p == ' ') p++;
            if (p == eol) return -1;
            long long v = 0;
            for (; p < eol; p++) {
                if (*p < '0' || *p > '9') return -1;
                v = v * 10 + (*p - '0');
                // Testing after every digit keeps v small, so a very long run of digits is
                // rejected before it can overflow.
                if (v > DEBUG_MAX_MESSAGE) return -1;
            }
            content = v;
        } else if (memchr(line, ':', (size_t)(eol - line)) == nullptr) {
            return -1;
        }
        line = eol + 2;
    }
    // Catches both a missing Content-Length, still -1, and a length of zero.
    if (content <= 0) return -1;
    size_t at = (size_t)(end - buf) + 4;
    // at cannot exceed len, because the blank line was found inside the buffer, so the subtraction
    // does not wrap.
    if (len - at < (size_t)content) return 0;
    *body_at = at;
    *body_len = (size_t)content;
    return 1;
}

// Atomic because both the server thread and callers outside it draw numbers. The first one after a
// start is 1.
int debug_server_next_seq() { return ++S.seq; }

// A null error means success. body_json must already be valid JSON, since it is pasted in
// unescaped, and it is used only on success.
std::string debug_response(int request_seq, const char* command, const char* error, const std::string& body_json) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    w.StartObject();
    w.Key("seq");
    w.Int(debug_server_next_seq());
    w.Key("type");
    w.String("response");
    w.Key("request_seq");
    w.Int(request_seq);
    w.Key("command");
    w.String(command ? command : "");
    w.Key("success");
    w.Bool(error == nullptr);
    if (error) {
        w.Key("message");
        w.String(error);
    }
    w.EndObject();
    std::string out(b.GetString(), b.GetSize());
    if (!error) {
        // Removes the closing brace so the body can be added as the last member:
        // ..."success":true} becomes ..."success":true,"body":{}}.
        out.pop_back();
        out += ",\"body\":" + body_json + "}";
    }
    return out;
}

int debug_server_start(int port, int attach_ms, const char* mods_root) {
    // The lock is created once and kept across stop and start, as the other functions may still
    // use it after a stop.
    if (!S.lock) S.lock = plat_rlock_new();
    S.stop = false;
    S.seq = 0;
    S.attached = S.lost = S.close_after_send = false;
    S.inbox.clear();
    S.outbox.clear();
    S.attach_ms = attach_ms;
    std::string token = hex_token();
    if (token.size() != 64 || plat_net_init() != 0) {
        modapi_log(PS3MOD_LOG_ERROR, "debugger: no random source or sockets; the debugger stays off");
        return -1;
    }
    // 65 bytes include the terminating zero, which the %s below depends on.
    memcpy(S.token, token.c_str(), 65);
    S.listener = plat_tcp_listen((uint16_t)port, &S.port);
    if (S.listener == PLAT_NO_SOCKET) {
        modapi_log(PS3MOD_LOG_ERROR, "debugger: cannot listen on 127.0.0.1:%d; the debugger stays off", port);
        return -1;
    }
    plat_socket_nonblocking(S.listener);
    char text[160];
    snprintf(text, sizeof text, "{\"port\":%u,\"host\":\"127.0.0.1\",\"token\":\"%s\"}\n", (unsigned)S.port, S.token);
    S.session_text = text;
    S.session_path = plat_join(mods_root, "modapi_debug.json");
    // Written after listening succeeded, because the file has to carry the port stored in S.port.
    if (plat_write_file_private_atomic(S.session_path.c_str(), text, strlen(text)) != 0) {
        modapi_log(PS3MOD_LOG_ERROR, "debugger: cannot write %s; the debugger stays off", S.session_path.c_str());
        plat_socket_close(S.listener);
        S.listener = PLAT_NO_SOCKET;
        return -1;
    }
    memset(text, 0, sizeof text);
    // Started last, since the thread reads the listener, token and attach_ms without the lock.
    S.thread = plat_thread_start("modapi debugger", server_main, nullptr, PLAT_PRIO_NORMAL);
    if (!S.thread) {
        // With no thread to join, the stop function still closes the listener and removes the
        // session file just written.
        debug_server_stop();
        return -1;
    }
    modapi_log(PS3MOD_LOG_INFO, "debugger: listening on 127.0.0.1:%u; session file %s", (unsigned)S.port,
               S.session_path.c_str());
    return 0;
}

void debug_server_stop() {
    if (S.thread) {
        // The thread must be joined before the listener is closed and the token wiped, because it
        // uses both. It notices the flag after its current round, then makes a last flush and
        // closes its clients.
        S.stop = true;
        plat_thread_join(S.thread);
        S.thread = nullptr;
    }
    if (S.listener != PLAT_NO_SOCKET) {
        plat_socket_close(S.listener);
        S.listener = PLAT_NO_SOCKET;
    }
    // only our own file: another run may have written its own since
    std::string now;
    // The text includes this run's random token, so a file from another run does not match and is
    // left alone. The comparison has to come before session_text is cleared.
    if (!S.session_path.empty() && plat_read_file(S.session_path.c_str(), &now) == 0 && now == S.session_text)
        plat_remove_file(S.session_path.c_str());
    S.session_text.assign(S.session_text.size(), '\0');
    S.session_text.clear();
    memset(S.token, 0, sizeof S.token);
}

// Does not wait: with an empty inbox it returns false and leaves body untouched. Requests come out
// in the order they arrived.
bool debug_server_take(std::string* body) {
    plat_rlock_enter(S.lock);
    bool got = !S.inbox.empty();
    if (got) {
        *body = std::move(S.inbox.front());
        S.inbox.pop_front();
    }
    plat_rlock_leave(S.lock);
    return got;
}

// Reading clears the flag, so one lost client is reported once.
bool debug_server_take_lost() {
    plat_rlock_enter(S.lock);
    bool lost = S.lost;
    S.lost = false;
    plat_rlock_leave(S.lock);
    return lost;
}

bool debug_server_attached() {
    plat_rlock_enter(S.lock);
    bool a = S.attached;
    plat_rlock_leave(S.lock);
    return a;
}

void debug_server_send(const std::string& json) {
    plat_rlock_enter(S.lock);
    // Without an attached client the message is dropped. Testing and appending under one lock
    // keeps a message from landing in the outbox after drop_client has emptied it.
    if (S.attached) S.outbox += frame(json);
    plat_rlock_leave(S.lock);
}

// Only sets flags; the server thread sends what is already queued and then closes, even when the
// outbox is empty.
void debug_server_close_after_send() {
    plat_rlock_enter(S.lock);
    S.close_after_send = true;
    S.attached = false;  // nothing more is queued for this client
    plat_rlock_leave(S.lock);
}
