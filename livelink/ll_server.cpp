// ll_server.cpp - the live link's loopback server: session file, client slots,
// the server thread's loop (accept, read lines, stream, send, close) and ll_send.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ll_internal.h"
#include "log_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

enum {
    RECV_CHUNK = 65536,
    RECV_CHUNKS_PER_PASS = 16,
    POLL_MS = 5,
    WAKE_NONCE = 16,
    WAKE_TRIES = 4,
    WAKE_WAIT_MS = 200
};

// ---- slots ----

// Closes the socket, logs, frees the buffers and frees the slot under the lock.
void client_close(ll_client* c) {
    plat_socket_close(c->sock);
    ll_script_client_gone(c->id);
    char name[4 * sizeof c->name];
    ll_log(PS3MOD_LOG_INFO, "client %u (%s) disconnected", c->id,
           c->name[0] ? qv_log_text(c->name, strlen(c->name), name, sizeof name) : "?");
    plat_rlock_enter(ll_g.client_lock);
    free(c->in_buf);
    free(c->out_buf);
    ll_client_reset(c);
    plat_rlock_leave(ll_g.client_lock);
}

inline bool closing(const ll_client* c) { return c->state.load() == LL_CLOSING; }

// Appends one message and a line feed to c's queue; caller holds the client lock.
void queue_output(ll_client* c, const char* text, size_t len) {
    if (c->sock == PLAT_NO_SOCKET || !c->authed || closing(c)) return;
    bool lf = len > 0 && text[len - 1] == '\n';
    size_t add = len + (lf ? 0 : 1);
    if (c->out_len + add > LL_OUT_MAX) {
        char name[4 * sizeof c->name];
        ll_log(PS3MOD_LOG_WARN, "client %u (%s): output queue over %u MB, disconnecting", c->id,
               qv_log_text(c->name, strlen(c->name), name, sizeof name), LL_OUT_MAX >> 20);
        c->state = LL_CLOSING;
        return;
    }
    if (c->out_len + add > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : LL_OUT_FIRST;
        while (cap < c->out_len + add) cap *= 2;
        char* grown = (char*)realloc(c->out_buf, cap);
        if (!grown) {
            c->state = LL_CLOSING;
            return;
        }
        c->out_buf = grown;
        c->out_cap = cap;
    }
    if (len) memcpy(c->out_buf + c->out_len, text, len);
    c->out_len += len;
    if (!lf) c->out_buf[c->out_len++] = '\n';
}

// ---- session file ----

long long process_id() {
#ifdef _WIN32
    return (long long)GetCurrentProcessId();
#else
    return (long long)getpid();
#endif
}

std::string exe_path() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    if (n == 0 || n >= 32768) return std::string();
    buf[n] = 0;
    return plat_narrow(buf);
#else
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, (size_t)n);
#endif
}

// Writes data to path + ".tmp", created afresh (owner-only on POSIX: the file
// holds the token), then moves it over path. 0 or -1.
int write_private_atomic(const char* path, const char* data, size_t len) {
    std::string tmp = std::string(path) + ".tmp";
#ifdef _WIN32
    if (plat_write_file(tmp.c_str(), data, len) != 0) return -1;
#else
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    bool ok = done == len && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || plat_set_private(tmp.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
#endif
    if (plat_replace_file(tmp.c_str(), path) != 0) {
        plat_remove_file(tmp.c_str());
        return -1;
    }
    return 0;
}

int write_session_file() {
    ps3mod_host* h = ll_g.host;
    std::string exe = exe_path();
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kint(&w, "proto", 1);
    ll_jw_kint(&w, "port", ll_g.bound_port);
    ll_jw_kstr(&w, "host", "127.0.0.1");
    ll_jw_kstr(&w, "token", ll_g.token);
    ll_jw_kint(&w, "pid", process_id());
    ll_jw_kstr(&w, "exe", exe.c_str());
    ll_jw_kstr(&w, "mods_root", h->mods_root ? h->mods_root : "");
    ll_jw_kstr(&w, "plugin", LL_PLUGIN_VERSION);
    ll_jw_obj_end(&w);
    ll_jw_newline(&w);
    int rc = w.failed ? -1 : write_private_atomic(ll_g.session_path, w.buf, w.len);
    volatile char* wipe = w.buf;
    for (size_t i = 0; wipe && i < w.len; i++) wipe[i] = 0;
    ll_jw_free(&w);
    if (rc != 0) ll_log(PS3MOD_LOG_ERROR, "cannot write the session file '%s'", ll_g.session_path);
    return rc;
}

bool token_equal(const char* given);

// True while the session file still names this server's port and token: another host
// started on the same path since then owns it.
bool session_file_is_ours() {
    std::string text;
    if (plat_read_file(ll_g.session_path, &text) != 0) return false;
    ll_json_doc doc{};
    bool ours = false;
    if (ll_json_parse(&doc, text.data(), text.size()) == 0) {
        int32_t t = ll_json_get(&doc, 0, "token");
        ours = ll_json_num(&doc, ll_json_get(&doc, 0, "port"), -1) == (double)ll_g.bound_port && t >= 0 &&
               doc.nodes[t].kind == LL_JSON_STRING && doc.nodes[t].len == LL_TOKEN_CHARS &&
               token_equal(doc.nodes[t].str);
    }
    ll_json_free(&doc);
    volatile char* wipe = &text[0];
    for (size_t i = 0; i < text.size(); i++) wipe[i] = 0;
    return ours;
}

// ---- input ----

// Compares all 64 bytes whatever the first difference (the caller checked the length).
bool token_equal(const char* given) {
    unsigned diff = 0;
    for (int i = 0; i < LL_TOKEN_CHARS; i++) diff |= (unsigned char)given[i] ^ (unsigned char)ll_g.token[i];
    return diff == 0;
}

// The verbose log of a received line: its first bytes, with the session token masked
// and control bytes escaped.
void log_line(const ll_client* c, const char* line, size_t len) {
    std::string shown(line, len < (size_t)LL_VERBOSE_BYTES ? len : (size_t)LL_VERBOSE_BYTES);
    std::string all(line, len);
    for (size_t p = all.find(ll_g.token); p != std::string::npos && p < shown.size(); p = all.find(ll_g.token, p + 1))
        for (size_t i = p; i < p + LL_TOKEN_CHARS && i < shown.size(); i++) shown[i] = '*';
    char safe[4 * LL_VERBOSE_BYTES + 1];
    ll_log(PS3MOD_LOG_INFO, "client %u: %s", c->id, qv_log_text(shown.data(), shown.size(), safe, sizeof safe));
}

void handle_line(ll_client* c, const char* line, size_t len) {
    ll_json_doc doc;
    if (ll_json_parse(&doc, line, len) != 0) {
        if (c->authed) ll_reply_err(c->id, -1, "bad_json", doc.error);
        else c->state = LL_CLOSING;
        ll_json_free(&doc);
        return;
    }
    const char* op = ll_json_str(&doc, ll_json_get(&doc, 0, "op"), "");
    int32_t idn = ll_json_get(&doc, 0, "id");
    int64_t id = -1;
    if (idn >= 0 && doc.nodes[idn].kind == LL_JSON_NUMBER) {
        double v = doc.nodes[idn].num;
        // Truncated toward zero; values beyond the 64-bit range saturate.
        if (v != v) id = -1;
        else if (v >= 9.2233720368547758e18) id = INT64_MAX;
        else if (v <= -9.2233720368547758e18) id = INT64_MIN;
        else id = (int64_t)v;
    }
    if (!c->authed) {
        int32_t tn = ll_json_get(&doc, 0, "token");
        const char* token = ll_json_str(&doc, tn, nullptr);
        // The decoded length: an escaped NUL after 64 good characters is not the token.
        if (strcmp(op, "hello") != 0 || !token || doc.nodes[tn].len != LL_TOKEN_CHARS || !token_equal(token)) {
            ll_log(PS3MOD_LOG_WARN, "connection %u: no valid hello/token in the first line: closed", c->id);
            c->state = LL_CLOSING;
            ll_json_free(&doc);
            return;
        }
        const char* name = ll_json_str(&doc, ll_json_get(&doc, 0, "client"), "client");
        plat_rlock_enter(ll_g.client_lock);
        snprintf(c->name, sizeof c->name, "%s", name);
        c->authed = 1;
        plat_rlock_leave(ll_g.client_lock);
        char safe[4 * sizeof c->name];
        ll_log(PS3MOD_LOG_INFO, "client %u (%s) connected", c->id,
               qv_log_text(c->name, strlen(c->name), safe, sizeof safe));
    }
    if (ll_g.verbose) log_line(c, line, len);
    ll_handle_request(c, &doc, op, id);
    ll_json_free(&doc);
}

// Cuts complete lines out of in_buf and handles them; stops when the client closes.
void handle_input(ll_client* c) {
    size_t start = 0;
    while (start < c->in_len && !closing(c)) {
        char* nl = (char*)memchr(c->in_buf + start, '\n', c->in_len - start);
        if (!nl) break;
        size_t end = (size_t)(nl - c->in_buf);
        size_t len = end - start;
        if (len > 0 && c->in_buf[start + len - 1] == '\r') len--;
        if (len > 0) handle_line(c, c->in_buf + start, len);
        start = end + 1;
    }
    if (start > 0) {
        memmove(c->in_buf, c->in_buf + start, c->in_len - start);
        c->in_len -= start;
    }
    if (!closing(c) && c->in_len > LL_LINE_MAX) {
        ll_log(PS3MOD_LOG_WARN, "client %u: line longer than %u bytes: disconnecting", c->id, LL_LINE_MAX);
        c->state = LL_CLOSING;
    }
}

// Reads what the socket has (bounded per pass so one sender cannot hold the loop);
// lines are handled after each chunk so an unfinished line never grows past the limit.
void read_client(ll_client* c, char* chunk) {
    for (int i = 0; i < RECV_CHUNKS_PER_PASS && !closing(c); i++) {
        long n = plat_recv(c->sock, chunk, RECV_CHUNK);
        if (n == PLAT_NET_WOULD_BLOCK) return;
        if (n <= 0) {
            c->state = LL_CLOSING;
            return;
        }
        ll_client_input(c, chunk, (size_t)n);
    }
}

// ---- output ----

void send_output(ll_client* c) {
    plat_rlock_enter(ll_g.client_lock);
    size_t sent = 0;
    while (sent < c->out_len && !closing(c)) {
        size_t n = c->out_len - sent;
        if (n > LL_SEND_CHUNK) n = LL_SEND_CHUNK;
        long r = plat_send(c->sock, c->out_buf + sent, n);
        if (r == PLAT_NET_WOULD_BLOCK) break;
        if (r <= 0) {
            c->state = LL_CLOSING;
            break;
        }
        sent += (size_t)r;
    }
    if (sent > 0) {
        memmove(c->out_buf, c->out_buf + sent, c->out_len - sent);
        c->out_len -= sent;
    }
    plat_rlock_leave(ll_g.client_lock);
}

// ---- wake-up pair ----

// Reads exactly len bytes from a non-blocking socket within about WAKE_WAIT_MS. 0 or -1.
int recv_within(plat_socket s, char* buf, size_t len) {
    size_t got = 0;
    uint64_t end = plat_tick_ms() + WAKE_WAIT_MS;
    while (got < len) {
        long n = plat_recv(s, buf + got, len - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n != PLAT_NET_WOULD_BLOCK) return -1;
        uint64_t now = plat_tick_ms();
        if (now >= end) return -1;
        plat_pollfd p{s, PLAT_POLL_IN, 0};
        plat_poll(&p, 1, (int)(end - now));
    }
    return 0;
}

// Makes the loopback pair that wakes the server thread: connects to a listener of its
// own on a free port, and takes the accepted end only when it carries the nonce sent
// on the connected end (a stray local connection to that port is closed). Both ends
// end non-blocking; the listener is closed at once. 0 or -1 (both ends unset).
int wake_open() {
    uint16_t port = 0;
    plat_socket l = plat_tcp_listen(0, &port);
    if (l == PLAT_NO_SOCKET) return -1;
    char nonce[WAKE_NONCE], got[WAKE_NONCE];
    plat_socket wr = plat_tcp_connect(port), rd = PLAT_NO_SOCKET;
    if (wr != PLAT_NO_SOCKET && plat_random_bytes(nonce, sizeof nonce) == 0 &&
        plat_send(wr, nonce, sizeof nonce) == (long)sizeof nonce) {
        // The connection is queued before connect returns: accept does not wait.
        for (int i = 0; i < WAKE_TRIES && rd == PLAT_NO_SOCKET; i++) {
            plat_socket s = plat_tcp_accept(l);
            if (s == PLAT_NO_SOCKET) break;
            plat_socket_nonblocking(s);
            if (recv_within(s, got, sizeof got) == 0 && memcmp(got, nonce, sizeof nonce) == 0) rd = s;
            else plat_socket_close(s);
        }
    }
    plat_socket_close(l);
    if (rd == PLAT_NO_SOCKET) {
        plat_socket_close(wr);
        return -1;
    }
    plat_socket_nonblocking(wr);
    plat_socket_nodelay(wr);
    ll_g.wake_rd = rd;
    ll_g.wake_wr = wr;
    return 0;
}

// Stop procedure, after the server thread has ended.
void wake_close() {
    plat_socket_close(ll_g.wake_rd);
    plat_socket_close(ll_g.wake_wr);
    ll_g.wake_rd = ll_g.wake_wr = PLAT_NO_SOCKET;
}

// Empties the read end; what it holds carries no meaning. A read end that reports an
// end or an error leaves the poll set (it would be ready on every pass); the write end
// stays until the stop procedure, as the game thread may be using it.
void wake_drain() {
    char buf[256];
    for (int i = 0; i < 16; i++) {
        long n = plat_recv(ll_g.wake_rd, buf, sizeof buf);
        if (n == PLAT_NET_CLOSED || n == PLAT_NET_ERROR) {
            plat_socket_close(ll_g.wake_rd);
            ll_g.wake_rd = PLAT_NO_SOCKET;
            return;
        }
        if (n < (long)sizeof buf) return;
    }
}

// ---- streaming ----

// Microseconds of the performance counter.
uint64_t real_us() {
    uint64_t c = plat_perf_counter(), f = plat_perf_frequency();
    return c / f * 1000000u + c % f * 1000000u / f;
}

// One interval after the previous due time, so the rate holds whatever the pass timing; a
// stream a whole interval behind (a stall, a new subscription) goes on from now. An interval
// past the clock's range is never due.
uint64_t next_due(uint64_t prev, uint64_t now, double hz) {
    double us = 1e6 / hz;
    if (!(us < 9.2e15)) return UINT64_MAX;  // microseconds stay far below 2^63: no wrap
    uint64_t step = us < 1 ? 1 : (uint64_t)us;
    uint64_t next = prev + step;
    return next + step <= now ? now + step : next;
}

// A rate at least the game's frame rate sends every new frame (within 2 %: the measured
// rate jitters), whatever the due time.
bool every_frame(double hz) {
    double f = ll_g.frame_hz.load();
    return f > 0 && hz * 1.02 >= f;
}

void stream_status() {
    uint64_t now = real_us();
    bool have_snap = false;
    int32_t streaming = 0;
    ll_state skater{}, camera{};
    for (ll_client& c : ll_g.clients) {
        if (c.sock == PLAT_NO_SOCKET || !c.authed || closing(&c)) continue;
        double shz = c.skater_hz, chz = c.camera_hz.load();
        if (shz > 0 || chz > 0) streaming = 1;
        bool s_due = shz > 0 && (now >= c.skater_due.load() || every_frame(shz));
        bool c_due = chz > 0 && (now >= c.camera_due.load() || every_frame(chz));
        if (!s_due && !c_due) continue;
        if (!have_snap) {
            ll_snapshot(&skater, &camera);
            have_snap = true;
        }
        ll_jw w{};
        if (s_due) {
            if (now >= c.skater_due.load()) c.skater_due = next_due(c.skater_due.load(), now, shz);
            if (skater.valid && skater.frame != c.skater_sent.load()) {
                c.skater_sent = skater.frame;
                ll_write_state_event(&w, "skater", &skater, false);
                ll_jw_newline(&w);
            }
        }
        if (c_due) {
            if (now >= c.camera_due.load()) c.camera_due = next_due(c.camera_due.load(), now, chz);
            if (camera.valid && camera.frame != c.camera_sent.load()) {
                c.camera_sent = camera.frame;
                ll_write_state_event(&w, "camera", &camera, true);
                ll_jw_newline(&w);
            }
        }
        if (w.len && !w.failed) ll_send(c.id, 0, w.buf, w.len);
        ll_jw_free(&w);
    }
    ll_g.streaming = streaming;
}

// ---- the loop ----

void accept_one() {
    plat_socket s = plat_tcp_accept(ll_g.listener);
    if (s == PLAT_NO_SOCKET) return;
    plat_socket_nonblocking(s);
    plat_socket_nodelay(s);
    if (!plat_socket_peer_loopback(s)) {
        plat_socket_close(s);
        return;
    }
    ll_client* slot = nullptr;
    for (ll_client& c : ll_g.clients)
        if (c.sock == PLAT_NO_SOCKET) {
            slot = &c;
            break;
        }
    if (!slot) {
        // Every slot taken: the oldest connection still without a hello makes room, so
        // silent connections cannot lock an editor out.
        for (ll_client& c : ll_g.clients)
            if (!c.authed && (!slot || c.id < slot->id)) slot = &c;
        if (!slot) {
            plat_socket_close(s);
            return;
        }
        ll_log(PS3MOD_LOG_WARN, "connection %u: no hello yet and every slot is taken: closed for a new connection",
               slot->id);
        client_close(slot);
    }
    plat_rlock_enter(ll_g.client_lock);
    ll_client_reset(slot);
    slot->sock = s;
    slot->id = ++ll_g.next_id;
    slot->hello_due = ll_now_s() + LL_HELLO_S;
    plat_rlock_leave(ll_g.client_lock);
}

void server_main(void*) {
    ll_g.server_tid = plat_thread_id();
    static char chunk[RECV_CHUNK];
    plat_pollfd fds[2 + LL_MAX_CLIENTS];
    int slot_of[2 + LL_MAX_CLIENTS];
    while (!ll_g.stop.load()) {
        size_t n = 0;
        fds[n] = {ll_g.listener, PLAT_POLL_IN, 0};
        slot_of[n++] = -1;
        size_t wake = 0;  // index of the wake read end in fds, 0 when there is none
        if (ll_g.wake_rd != PLAT_NO_SOCKET) {
            wake = n;
            fds[n] = {ll_g.wake_rd, PLAT_POLL_IN, 0};
            slot_of[n++] = -1;
        }
        plat_rlock_enter(ll_g.client_lock);
        for (int i = 0; i < LL_MAX_CLIENTS; i++) {
            ll_client& c = ll_g.clients[i];
            if (c.sock == PLAT_NO_SOCKET) continue;
            fds[n] = {c.sock, PLAT_POLL_IN | (c.out_len ? PLAT_POLL_OUT : 0), 0};
            slot_of[n++] = i;
        }
        plat_rlock_leave(ll_g.client_lock);
        int ready = plat_poll(fds, n, POLL_MS);
        if (ready < 0) {
            plat_sleep_ms(POLL_MS);
            continue;
        }
        bool readable[LL_MAX_CLIENTS] = {};
        for (size_t k = 1; k < n; k++)
            if (fds[k].got && slot_of[k] >= 0) readable[slot_of[k]] = true;  // errors and hang-ups show up in recv
        if (wake && fds[wake].got) wake_drain();
        // Cleared after the drain and before streaming reads the snapshot: a frame whose
        // byte was skipped because one was pending is seen by this pass.
        ll_g.wake_pending.exchange(0);
        if (fds[0].got & PLAT_POLL_IN) accept_one();
        for (int i = 0; i < LL_MAX_CLIENTS; i++) {
            ll_client* c = &ll_g.clients[i];
            if (c->sock == PLAT_NO_SOCKET || !readable[i] || closing(c)) continue;
            read_client(c, chunk);
            if (!closing(c) && c->out_len) send_output(c);
        }
        stream_status();
        double now = ll_now_s();
        for (ll_client& c : ll_g.clients)
            if (c.sock != PLAT_NO_SOCKET && !c.authed && !closing(&c) && now > c.hello_due) {
                ll_log(PS3MOD_LOG_WARN, "connection %u: no hello within %.0f s: closed", c.id, LL_HELLO_S);
                c.state = LL_CLOSING;
            }
        for (ll_client& c : ll_g.clients)
            if (c.sock != PLAT_NO_SOCKET && !closing(&c) && c.out_len) send_output(&c);
        for (ll_client& c : ll_g.clients)
            if (c.sock != PLAT_NO_SOCKET && closing(&c)) client_close(&c);
    }
}

}  // namespace

// A free slot: no socket, no buffers (the caller frees them first), nothing subscribed.
void ll_client_reset(ll_client* c) {
    c->sock = PLAT_NO_SOCKET;
    c->id = 0;
    c->authed = 0;
    c->state = LL_OPEN;
    c->topics = 0;
    c->skater_hz = 0;
    c->camera_hz = 0;
    c->skater_due = 0;
    c->camera_due = 0;
    c->skater_sent = -1;
    c->hello_due = 0;
    c->camera_sent = -1;
    c->name[0] = 0;
    c->in_buf = nullptr;
    c->in_len = c->in_cap = 0;
    c->out_buf = nullptr;
    c->out_len = c->out_cap = 0;
}

void ll_client_input(ll_client* c, const char* data, size_t len) {
    if (len == 0) return;
    if (c->in_len + len > c->in_cap) {
        size_t cap = c->in_cap ? c->in_cap : LL_IN_FIRST;
        while (cap < c->in_len + len) cap *= 2;
        char* grown = (char*)realloc(c->in_buf, cap);
        if (!grown) {
            c->state = LL_CLOSING;
            return;
        }
        c->in_buf = grown;
        c->in_cap = cap;
    }
    memcpy(c->in_buf + c->in_len, data, len);
    c->in_len += len;
    handle_input(c);
}

namespace {
void wake_now() {
    if (ll_g.wake_wr == PLAT_NO_SOCKET || ll_g.wake_pending.exchange(1)) return;
    static const char k_byte = 1;
    if (plat_send(ll_g.wake_wr, &k_byte, 1) != 1) ll_g.wake_pending = 0;  // full or broken: the poll timeout still runs
}
}  // namespace

void ll_send(uint32_t client, uint32_t topics, const char* text, size_t len) {
    if (!ll_g.client_lock) return;
    plat_rlock_enter(ll_g.client_lock);
    for (ll_client& c : ll_g.clients) {
        if (c.sock == PLAT_NO_SOCKET) continue;
        if (client ? c.id == client : (c.topics & topics) != 0) queue_output(&c, text, len);
        if (client && c.id == client) break;
    }
    plat_rlock_leave(ll_g.client_lock);
    // a reply or event from another thread goes out now, not at the next poll timeout
    if (plat_thread_id() != ll_g.server_tid.load()) wake_now();
}

void ll_server_wake() {
    if (ll_g.streaming.load()) wake_now();
}

void ll_reply_ok(uint32_t client, int64_t req_id, const ll_jw* extra) {
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kint(&w, "id", req_id);
    ll_jw_kbool(&w, "ok", 1);
    if (extra && extra->len && !extra->failed) {
        ll_jw_raw(&w, ",", 1);
        ll_jw_raw(&w, extra->buf, extra->len);
    }
    ll_jw_obj_end(&w);
    if (!w.failed) ll_send(client, 0, w.buf, w.len);
    ll_jw_free(&w);
}

void ll_reply_err(uint32_t client, int64_t req_id, const char* code, const char* msg) {
    ll_jw w{};
    ll_jw_obj_begin(&w);
    ll_jw_kint(&w, "id", req_id);
    ll_jw_kbool(&w, "ok", 0);
    ll_jw_kstr(&w, "error", code);
    if (msg) ll_jw_kstr(&w, "msg", msg);
    ll_jw_obj_end(&w);
    if (!w.failed) ll_send(client, 0, w.buf, w.len);
    ll_jw_free(&w);
}

int ll_server_start() {
    ll_g.client_lock = plat_rlock_new();
    if (!ll_g.client_lock) return -1;
    for (ll_client& c : ll_g.clients) ll_client_reset(&c);
    ll_g.listener = PLAT_NO_SOCKET;
    if (plat_net_init() != 0) {
        ll_log(PS3MOD_LOG_ERROR, "WSAStartup failed");
        return -1;
    }
    ll_g.net_started = 1;
    uint16_t bound = 0;
    ll_g.listener = plat_tcp_listen((uint16_t)ll_g.port, &bound);
    if (ll_g.listener == PLAT_NO_SOCKET) {
        ll_log(PS3MOD_LOG_ERROR, "cannot listen on 127.0.0.1:%d (error %d)", ll_g.port, plat_net_error());
        return -1;
    }
    ll_g.bound_port = bound;
    plat_socket_nonblocking(ll_g.listener);
    ll_g.streaming = 0;
    ll_g.wake_pending = 0;
    ll_g.server_tid = 0;
    if (wake_open() != 0)
        ll_log(PS3MOD_LOG_WARN, "no wake-up socket pair (error %d): streams paced by the %d ms poll", plat_net_error(),
               (int)POLL_MS);
    if (write_session_file() != 0) return -1;
    ll_g.session_written = 1;
    ll_g.stop = 0;
    ll_g.thread = plat_thread_start("livelink server", server_main, nullptr, PLAT_PRIO_NORMAL);
    if (!ll_g.thread) {
        ll_log(PS3MOD_LOG_ERROR, "cannot start the server thread");
        return -1;
    }
    ll_log(PS3MOD_LOG_INFO, "listening on 127.0.0.1:%d; session file %s", (int)bound, ll_g.session_path);
    return 0;
}

void ll_server_stop() {
    ll_g.stop = 1;
    bool stopped = true;
    if (ll_g.thread) {
        stopped = plat_thread_join_ms(ll_g.thread, LL_STOP_WAIT_MS) == 0;
        ll_g.thread = nullptr;
        // A thread that is still running keeps its slots, sockets and locks.
        if (!stopped) ll_log(PS3MOD_LOG_WARN, "the server thread did not stop within %u ms", LL_STOP_WAIT_MS);
    }
    if (stopped && ll_g.client_lock) {
        for (ll_client& c : ll_g.clients)
            if (c.sock != PLAT_NO_SOCKET) client_close(&c);
    }
    ll_g.streaming = 0;
    if (stopped) {
        wake_close();
        if (ll_g.listener != PLAT_NO_SOCKET) {
            plat_socket_close(ll_g.listener);
            ll_g.listener = PLAT_NO_SOCKET;
        }
    }
    ll_g.net_started = 0;
    if (ll_g.session_written) {
        if (session_file_is_ours()) plat_remove_file(ll_g.session_path);
        ll_g.session_written = 0;
    }
    if (stopped && ll_g.client_lock) {
        plat_rlock_free(ll_g.client_lock);
        ll_g.client_lock = nullptr;
    }
}
