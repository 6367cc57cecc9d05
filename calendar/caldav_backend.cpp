#include "calendar/caldav_backend.hpp"

#include <curl/curl.h>
#include <libical/ical.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "calendar/ical_common.hpp"
#include "calendar/credential_store.hpp"
#include "core/column_match.hpp"
#include "calendar/ical_store.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/diagnostics.hpp"
#include "core/event_mapper.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace mirukare::calendar {

namespace {

std::atomic<std::size_t> g_requests{0};
std::atomic<std::size_t> g_writes{0};
std::atomic<std::size_t> g_most_at_once{0};

// For the benchmark: MIRUKARE_CALDAV_STATS=1 prints the request counts when the program ends.
void print_stats() {
    std::fprintf(stderr, "CalDAV HTTP requests: %zu (writes: %zu, at most %zu at once)\n", g_requests.load(),
                 g_writes.load(), g_most_at_once.load());
}

std::mutex& session_mutex() {
    static std::mutex m;
    return m;
}

std::optional<CaldavCredentials>& session_credentials() {
    static std::optional<CaldavCredentials> c;
    return c;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// --- URLs -----------------------------------------------------------------------------

struct Url {
    std::string scheme;  // lower case
    std::string authority;  // host[:port], without user information
    std::string path;  // starts with '/'
};

std::optional<Url> parse_url(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Url u;
    u.scheme = lower(text.substr(0, sep));
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    const auto cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
    u.authority = lower(authority);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    return u;
}

bool is_https(std::string_view url) {
    const auto u = parse_url(url);
    return u && u->scheme == "https";
}

std::string origin(const Url& u) {
    return u.scheme + "://" + u.authority;
}

std::string host_of(const Url& u) {
    std::string h = u.authority;
    if (h.starts_with('[')) return h.substr(1, h.find(']') - 1);
    if (const auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
    return h;
}

// Plain http carries the password readable on the wire: only to this machine. The host
// must be an address of this machine as written, not a name that merely looks like one
// (127.evil.example is somebody's server).
bool is_loopback(const Url& u) {
    const std::string h = host_of(u);
    if (h == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An HTTP entity-tag ([W/]"...", visible characters only). Anything else is refused
// before it could reach a request header.
bool is_etag(std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    for (unsigned char c : t.substr(1, t.size() - 2))
        if (c < 0x21 || c == '"' || c == 0x7F) return false;
    return true;
}

std::string with_slash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// An href from the server as a full URL on the same origin; other origins are refused,
// so that credentials never go to a host the user did not name.
std::string resolve(const Url& base, const std::string& href) {
    const std::string h = trim(href);
    if (h.empty()) throw OutlookError("サーバーの応答に URL がありません");
    if (is_caldav_url(h)) {
        const auto u = parse_url(h);
        if (!u || origin(*u) != origin(base))
            throw OutlookError("サーバーが別のサーバーを指しています: " + redact_url(h));
        return origin(*u) + u->path;
    }
    if (h.starts_with('/')) return origin(base) + h;
    const auto dir = base.path.substr(0, base.path.rfind('/') + 1);
    return origin(base) + dir + h;
}

// A member of the collection at `collection` (a full URL ending in '/'): the resolved
// href, or none when it points anywhere else. Dot segments and encoded dots, slashes or
// backslashes, which a server could resolve to another place, are refused outright.
std::optional<std::string> member_url(const std::string& collection, const std::string& href) {
    const auto base = parse_url(collection);
    if (!base) return std::nullopt;
    const std::string url = resolve(*base, href);
    const auto u = parse_url(url);
    if (!u) return std::nullopt;
    const std::string path = lower(u->path);
    for (const char* bad : {"%2e", "%2f", "%5c", "\\"})
        if (path.find(bad) != std::string::npos) return std::nullopt;
    std::size_t at = 0;
    while (at < u->path.size()) {
        const std::size_t next = u->path.find('/', at + 1);
        const std::string_view seg =
            std::string_view(u->path).substr(at + 1, (next == std::string::npos ? u->path.size() : next) - at - 1);
        if (seg == "." || seg == "..") return std::nullopt;
        if (next == std::string::npos) break;
        at = next;
    }
    const std::string dir = with_slash(base->path);
    if (!u->path.starts_with(dir) || u->path.size() == dir.size()) return std::nullopt;
    return url;
}

// --- credentials ----------------------------------------------------------------------

// ~/.netrc read as libcurl reads it: blank-separated tokens, a token starting with '#'
// ends the line, "quoted" tokens with \\ escapes, macdef blocks up to an empty line, the
// first matching machine (or a default) whose login and password are both found; a new
// machine or default drops what the unfinished one had given.
std::optional<CaldavCredentials> netrc_entry(std::istream& in, const std::string& host) {
    enum { NOTHING, HOSTFOUND, HOSTVALID, MACDEF } state = NOTHING;
    enum { NONE, LOGIN, PASSWORD } keyword = NONE;
    std::optional<std::string> login, password;
    bool matched = false, our_login = false;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string line;
    bool done = false;
    while (!done && std::getline(in, line)) {
        if (!in.eof()) line += '\n';  // a line end left after a token reads as an empty token
        if (state == MACDEF) {
            if (line.empty() || line[0] == '\n' || line[0] == '\r') state = NOTHING;
            else continue;
        }
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && blank(line[i])) ++i;
            if (i >= line.size() || line[i] == '#') break;
            std::string tok;
            if (line[i] == '"') {
                bool escape = false, closed = false;
                for (++i; i < line.size(); ++i) {
                    char c = line[i];
                    if (escape) {
                        escape = false;
                        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                    } else if (c == '\\') {
                        escape = true;
                        continue;
                    } else if (c == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    tok += c;
                }
                if (!closed) return std::nullopt;  // libcurl gives up on the whole file
            } else {
                while (i < line.size() && !space(line[i])) tok += line[i++];
            }
            ++i;  // the character after a token is its separator
            if (login && password) {
                done = true;
                break;
            }
            const std::string word = lower(tok);
            switch (state) {
                case NOTHING:
                    if (word == "macdef") state = MACDEF;
                    else if (word == "machine") state = HOSTFOUND;
                    else if (word == "default") {
                        state = HOSTVALID;
                        matched = true;
                    }
                    break;
                case MACDEF:
                    break;
                case HOSTFOUND:
                    state = word == host ? HOSTVALID : NOTHING;
                    matched = matched || state == HOSTVALID;
                    break;
                case HOSTVALID:
                    if (keyword == LOGIN) {
                        login = tok;
                        our_login = true;
                        keyword = NONE;
                    } else if (keyword == PASSWORD) {
                        password = tok;
                        keyword = NONE;
                    } else if (word == "login") {
                        keyword = LOGIN;
                    } else if (word == "password") {
                        keyword = PASSWORD;
                    } else if (word == "machine" || word == "default") {
                        state = word == "machine" ? HOSTFOUND : HOSTVALID;
                        matched = matched || word == "default";
                        login.reset();
                        password.reset();
                    }
                    break;
            }
        }
    }
    if (!matched) return std::nullopt;
    if (!password && our_login) password = "";
    if (!login && !password) return std::nullopt;
    return CaldavCredentials{login.value_or(""), password.value_or("")};
}

std::optional<CaldavCredentials> from_netrc(const std::string& host) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    std::ifstream in(std::string(home) + "/.netrc", std::ios::binary);
    if (!in) return std::nullopt;
    return netrc_entry(in, lower(host));
}

// --- HTTP -----------------------------------------------------------------------------

// A reply past the bound the request set: not read to its end.
struct TooLarge : OutlookError {
    using OutlookError::OutlookError;
};

struct Response {
    long status = 0;
    std::string body;
    std::string etag;
    std::string effective_url;
    std::string redirect_url;  // where a redirect pointed, followed or not
    long retry_after_seconds = -1;  // what a busy server asked for
    int busy_waits = 0;             // how often it was busy before this answer
};

// A redirect from https to plain http: refused, whatever the server says.
bool leaves_https(const std::string& from, const std::string& to) {
    return is_https(from) && !to.empty() && !is_https(to);
}

std::string leaves_https_message(const std::string& url) {
    return "カレンダーサーバーが https から暗号化されない http への転送を求めたため、従いませんでした: " +
           redact_url(url);
}

// One request as the backend means it; `repeatable`: it may be sent again after a 5xx or a
// network error (a write is not: the server may have done it).
struct Request {
    std::string method;
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::size_t cap = 0;
    bool repeatable = false;
    bool follow = false;
};

// The connections to the server: up to MAX_CONNECTIONS requests are on their way at once,
// each on its own connection (HTTP/1.1) or side by side on one (HTTP/2). Six is what
// browsers and calendar clients open per server: enough to hide a round trip behind the
// server's own time, few enough not to look like a flood to a small server.
class Http {
  public:
    static constexpr std::size_t MAX_CONNECTIONS = 6;

    struct Job {
        Request req;
        Response r;
        bool overflow = false;
        int attempt = 0;     // sends after a 5xx or a network error
        int busy_waits = 0;  // sends after a 429 or 503
        std::chrono::steady_clock::time_point not_before{};
        bool done = false;
        std::exception_ptr error;
        CURL* handle = nullptr;
        curl_slist* list = nullptr;
        std::string agent;
    };
    using JobPtr = std::shared_ptr<Job>;

    explicit Http(CaldavOptions options) : options_(std::move(options)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        if (!multi_) throw OutlookError("通信の準備ができません");
        const long most = static_cast<long>(MAX_CONNECTIONS);
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, most);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, most);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, most);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        const auto u = parse_url(options_.url);
        if (u && (u->scheme == "https" || is_loopback(*u))) auth_ |= CURLAUTH_BASIC;
    }
    ~Http() {
        for (const JobPtr& j : active_) {
            curl_multi_remove_handle(multi_, j->handle);
            curl_easy_cleanup(j->handle);
            curl_slist_free_all(j->list);
        }
        for (CURL* h : free_) curl_easy_cleanup(h);
        curl_multi_cleanup(multi_);
    }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends `req` when a connection is free; its answer is there once the job is done.
    // `first`: ahead of the requests already waiting (one the caller waits for now).
    JobPtr start(Request req, bool first = false) {
        auto j = std::make_shared<Job>();
        j->req = std::move(req);
        if (first) waiting_.push_front(j);
        else waiting_.push_back(j);
        return j;
    }

    // Sends, receives and retries until `ready`; never runs anything of the caller's.
    template <class Ready>
    void run_until(Ready ready) {
        while (!ready()) step(true);
    }
    // Moves what is on its way without waiting.
    void poke() {
        if (!idle()) step(false);
    }
    bool idle() const { return waiting_.empty() && active_.empty(); }
    std::size_t pending() const { return waiting_.size() + active_.size(); }

    Response send(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers, const std::string& body,
                  std::size_t cap, bool repeatable, bool follow = false) {
        JobPtr j = start(Request{method, url, headers, body, cap, repeatable, follow}, true);
        run_until([&] { return j->done; });
        if (j->error) std::rethrow_exception(j->error);
        return std::move(j->r);
    }

    const CaldavOptions& options() const { return options_; }

  private:
    static constexpr long MAX_WAIT_SECONDS = 30;

    void step(bool block) {
        const auto now = std::chrono::steady_clock::now();
        // Start what may go: in order, none before its time.
        for (auto it = waiting_.begin(); it != waiting_.end() && active_.size() < MAX_CONNECTIONS;) {
            if ((*it)->not_before > now) {
                ++it;
                continue;
            }
            launch(*it);
            it = waiting_.erase(it);
        }
        if (active_.size() > g_most_at_once) g_most_at_once = active_.size();
        int running = 0;
        curl_multi_perform(multi_, &running);
        bool finished = false;
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            const auto it = std::find_if(active_.begin(), active_.end(),
                                         [&](const JobPtr& j) { return j->handle == m->easy_handle; });
            if (it == active_.end()) continue;
            JobPtr j = *it;
            active_.erase(it);
            finish(j, m->data.result);
            finished = true;
        }
        if (!block || finished) return;
        // Nothing came: wait for the network, or for the next retry's time where a
        // connection is free for it.
        long wait_ms = 1000;
        if (active_.size() < MAX_CONNECTIONS) {
            for (const JobPtr& j : waiting_) {
                const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(j->not_before - now).count();
                wait_ms = std::min<long>(wait_ms, std::max<long>(0, static_cast<long>(d)));
            }
        }
        if (active_.empty()) {
            if (!waiting_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            return;
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }

    void launch(const JobPtr& j) {
        if (free_.empty()) {
            CURL* h = curl_easy_init();
            if (!h) {
                j->error = std::make_exception_ptr(OutlookError("通信の準備ができません"));
                j->done = true;
                return;
            }
            free_.push_back(h);
        }
        j->handle = free_.back();
        free_.pop_back();
        j->r = Response();
        j->overflow = false;
        prepare(*j);
        curl_multi_add_handle(multi_, j->handle);
        active_.push_back(j);
    }

    static void pause(Job& j, std::chrono::milliseconds how_long) {
        j.not_before = std::chrono::steady_clock::now() + how_long;
    }

    void retry_later(const JobPtr& j, std::chrono::milliseconds wait) {
        j->not_before = std::chrono::steady_clock::now() + wait;
        waiting_.push_front(j);
    }

    // The answer, or the retry: the same rules for every request, whoever waits for it.
    void finish(const JobPtr& jp, CURLcode rc) {
        Job& j = *jp;
        CURL* h = j.handle;
        Response& r = j.r;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
        char* effective = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            r.effective_url = effective;
        char* redirect = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            r.redirect_url = redirect;
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && j.req.follow && r.redirect_url.empty())
            r.redirect_url = r.effective_url;  // the refused hop, where libcurl names it so
        // The scheme the server asked for is kept, so later requests need no second round trip.
        long offered = 0;
        if (curl_easy_getinfo(h, CURLINFO_HTTPAUTH_AVAIL, &offered) == CURLE_OK && offered) {
            if (offered & CURLAUTH_DIGEST) auth_ = CURLAUTH_DIGEST;
            else if ((offered & CURLAUTH_BASIC) && (auth_ & CURLAUTH_BASIC)) auth_ = CURLAUTH_BASIC;
        }
        long version = 0;
        if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
            may_multiplex_ = version >= CURL_HTTP_VERSION_2_0;
        curl_multi_remove_handle(multi_, h);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(j.list);
        j.list = nullptr;
        free_.push_back(h);
        j.handle = nullptr;

        const std::string& method = j.req.method;
        const std::string& url = j.req.url;
        ++g_requests;
        if (method == "PUT" || method == "DELETE" || method == "MKCALENDAR") ++g_writes;
        const int attempts = 1 + (server_down_ ? 0 : std::max(0, options_.retries));
        const bool last = j.attempt + 1 >= attempts;
        const auto backoff = [&] { return std::chrono::milliseconds(300 * (j.attempt + 1)); };
        if (rc != CURLE_OK) {
            try {
                if (j.overflow) throw TooLarge("カレンダーサーバーの応答が大きすぎます: " + redact_url(url));
                if (leaves_https(url, r.redirect_url)) throw OutlookError(leaves_https_message(url));
                const bool not_sent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST;
                const bool network = not_sent || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR ||
                                     rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING;
                if (network && !last && (j.req.repeatable || not_sent)) {
                    retry_later(jp, backoff());
                    ++j.attempt;
                    return;
                }
                // Later requests of this run fail at once instead of waiting again.
                if (network) server_down_ = true;
                throw OutlookError(transport_message(rc, url));
            } catch (...) {
                j.error = std::current_exception();
                j.done = true;
                return;
            }
        }
        // Busy: the server did not take the request, so even a write goes again, after the
        // time the server asks for (at most MAX_WAIT_SECONDS), a bounded number of times.
        if ((r.status == 429 || r.status == 503) && !server_down_ && j.busy_waits < options_.busy_retries) {
            const long asked = r.retry_after_seconds;
            retry_later(jp, asked >= 0 ? std::chrono::milliseconds(std::min(asked, MAX_WAIT_SECONDS) * 1000)
                                       : std::chrono::milliseconds(300 * (j.busy_waits + 1)));
            ++j.busy_waits;
            return;
        }
        if (r.status >= 500 && r.status != 503 && !last && j.req.repeatable) {
            retry_later(jp, backoff());
            ++j.attempt;
            return;
        }
        r.busy_waits = j.busy_waits;
        j.done = true;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
        auto* j = static_cast<Job*>(user);
        const std::size_t len = size * n;
        if (j->r.body.size() + len > j->req.cap) {
            j->overflow = true;
            return 0;
        }
        j->r.body.append(data, len);
        return len;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
        auto* j = static_cast<Job*>(user);
        const std::size_t len = size * n;
        const std::string_view line(data, len);
        if (line.starts_with("HTTP/")) {  // a redirect's own headers
            j->r.etag.clear();
            j->r.retry_after_seconds = -1;
        }
        if (line.size() > 5 && lower(line.substr(0, 5)) == "etag:") {
            const std::string tag = trim(line.substr(5));
            j->r.etag = is_etag(tag) ? tag : std::string();
        }
        if (line.size() > 12 && lower(line.substr(0, 12)) == "retry-after:")
            j->r.retry_after_seconds = retry_after(trim(line.substr(12)));
        return len;
    }

    // Seconds, or a date; -1 when it is neither.
    static long retry_after(const std::string& value) {
        if (value.empty()) return -1;
        if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return value.size() > 6 ? MAX_WAIT_SECONDS : std::stol(value);
        const time_t at = curl_getdate(value.c_str(), nullptr);
        if (at < 0) return -1;
        return std::max<long>(0, static_cast<long>(at - std::time(nullptr)));
    }

    void prepare(Job& j) {
        // Every option is set for each request on a handle that is used again (no reset):
        // its connection and its Digest nonce serve the next request too.
        CURL* h = j.handle;
        const Request& q = j.req;
        for (const auto& line : q.headers) j.list = curl_slist_append(j.list, line.c_str());
        j.list = curl_slist_append(j.list, "Expect:");
        curl_easy_setopt(h, CURLOPT_URL, q.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect never leaves https for plain http.
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(options_.url) ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, q.follow ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, options_.timeout_seconds);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // HTTP/2 where the server offers it over TLS: the requests then share one connection.
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Waiting to share a connection pays only where it may be shared: a server that
        // closes each connection after one answer (Radicale) would otherwise get one
        // request at a time, each new connection waiting for the previous one.
        curl_easy_setopt(h, CURLOPT_PIPEWAIT, may_multiplex_ && is_https(q.url) ? 1L : 0L);
        if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
        j.agent = "mirukare/" + std::string(core::APP_VERSION);
        curl_easy_setopt(h, CURLOPT_USERAGENT, j.agent.c_str());
        if (options_.credentials) {
            curl_easy_setopt(h, CURLOPT_HTTPAUTH, auth_);
            curl_easy_setopt(h, CURLOPT_USERNAME, options_.credentials->user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, options_.credentials->password.c_str());
        }
        if (!q.body.empty() || q.method == "PUT") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, q.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body.size()));
        } else {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);  // the last request's body is gone
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, q.method == "GET" ? nullptr : q.method.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, j.list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Http::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &j);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Http::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &j);
    }

    static std::string transport_message(CURLcode rc, const std::string& url) {
        const std::string where = redact_url(url);
        switch (rc) {
            case CURLE_COULDNT_RESOLVE_HOST:
                return "カレンダーサーバーが見つかりません。URL を確かめてください: " + where;
            case CURLE_COULDNT_CONNECT:
                return "カレンダーサーバーに接続できません。サーバーが動いているか、ネットワークを確かめてください: " +
                       where;
            case CURLE_OPERATION_TIMEDOUT:
                return "カレンダーサーバーが時間内に応答しません: " + where;
            case CURLE_SSL_CACERT_BADFILE:
                return "caldav_ca_file の証明書ファイルを読めません: " + where;
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
                return "カレンダーサーバーの証明書を確認できません (TLS)。安全に接続できないため中止しました: " +
                       where;
            case CURLE_UNSUPPORTED_PROTOCOL:
                return "この URL には接続できません (http または https のみ): " + where;
            case CURLE_TOO_MANY_REDIRECTS:
                return "カレンダーサーバーの転送が多すぎます: " + where;
            default:
                return "カレンダーサーバーとの通信に失敗しました (" + std::string(curl_easy_strerror(rc)) +
                       "): " + where;
        }
    }

    CaldavOptions options_;
    CURLM* multi_ = nullptr;
    std::vector<CURL*> free_;  // handles between requests, with their connections
    std::deque<JobPtr> waiting_;
    std::vector<JobPtr> active_;
    bool server_down_ = false;
    bool may_multiplex_ = true;  // until an answer comes over HTTP/1
    // Basic only where the line is encrypted or stays on this machine.
    long auth_ = CURLAUTH_DIGEST;
};

// A refusal by the server, as opposed to a failed connection.
struct StatusError : OutlookError {
    using OutlookError::OutlookError;
};
struct AuthError : OutlookError {
    using OutlookError::OutlookError;
};

[[noreturn]] void fail_status(const Response& r, const std::string& url) {
    if (r.status >= 300 && r.status < 400 && leaves_https(url, r.redirect_url))
        throw StatusError(leaves_https_message(url));
    const std::string where = redact_url(url);
    const std::string code = " (" + std::to_string(r.status) + ")";
    switch (r.status) {
        case 401:
            throw AuthError("カレンダーサーバーにログインできません。ユーザー名とパスワードを確かめてください" +
                               code);
        case 403:
            throw StatusError("カレンダーサーバーでこの操作は許可されていません" + code + ": " + where);
        case 404:
            throw StatusError("カレンダーサーバーに見つかりません" + code + ": " + where);
        case 412:
            throw StatusError("ほかの人が先に変更したため、上書きしませんでした" + code + ": " + where);
        case 429:
        case 503:
            if (r.busy_waits > 0)
                throw StatusError("カレンダーサーバーが混み合っているため、" + std::to_string(r.busy_waits) +
                                  " 回待って送り直しましたが受け付けられませんでした" + code + ": " + where);
            [[fallthrough]];
        default:
            if (r.status >= 500)
                throw StatusError("カレンダーサーバーでエラーが起きました" + code + ": " + where);
            throw StatusError("カレンダーサーバーが要求を受け付けません" + code + ": " + where);
    }
}

// --- multistatus ----------------------------------------------------------------------

struct DavEntry {
    std::string href;
    std::string etag;
    std::string calendar_data;
    std::string displayname;
    bool is_calendar = false;
    bool is_collection = false;
    std::string principal;  // current-user-principal href
    std::string home;  // calendar-home-set href
    bool found = false;  // some property came with a 2xx status
    std::string unreadable;  // why its text could not be had
};

std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

std::string href_in(pugi::xml_node n) {
    const pugi::xml_node h = child(n, "href");
    return h ? trim(h.text().get()) : std::string();
}

bool status_ok(pugi::xml_node propstat) {
    const pugi::xml_node s = child(propstat, "status");
    if (!s) return true;
    std::istringstream in(s.text().get());
    std::string version;
    int code = 0;
    in >> version >> code;
    return code >= 200 && code < 300;
}

// Namespaces are matched by local name: the few DAV and CalDAV names used here do not clash.
// pugixml reads no DTD, so no entity is ever expanded.
std::vector<DavEntry> parse_multistatus(const std::string& body, const std::string& url) {
    pugi::xml_document doc;
    const pugi::xml_parse_result ok =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    const pugi::xml_node root = doc.document_element();
    if (!ok || !root || local_name(root.name()) != "multistatus")
        throw OutlookError("カレンダーサーバーの応答を解釈できません: " + redact_url(url));
    std::vector<DavEntry> out;
    for (pugi::xml_node resp = root.first_child(); resp; resp = resp.next_sibling()) {
        if (resp.type() != pugi::node_element || local_name(resp.name()) != "response") continue;
        DavEntry e;
        e.href = href_in(resp);
        for (pugi::xml_node ps = resp.first_child(); ps; ps = ps.next_sibling()) {
            if (ps.type() != pugi::node_element || local_name(ps.name()) != "propstat") continue;
            if (!status_ok(ps)) continue;
            const pugi::xml_node prop = child(ps, "prop");
            for (pugi::xml_node p = prop.first_child(); p; p = p.next_sibling()) {
                if (p.type() != pugi::node_element) continue;
                const auto name = local_name(p.name());
                e.found = true;
                if (name == "getetag") {
                    e.etag = trim(p.text().get());
                } else if (name == "calendar-data") {
                    e.calendar_data = p.text().get();
                } else if (name == "displayname") {
                    e.displayname = p.text().get();
                } else if (name == "resourcetype") {
                    e.is_calendar = static_cast<bool>(child(p, "calendar"));
                    e.is_collection = static_cast<bool>(child(p, "collection"));
                } else if (name == "current-user-principal") {
                    e.principal = href_in(p);
                } else if (name == "calendar-home-set") {
                    e.home = href_in(p);
                }
            }
        }
        if (!e.href.empty()) out.push_back(std::move(e));
    }
    return out;
}

// --- iCalendar ------------------------------------------------------------------------

ical::Ptr parse_object(const std::string& text) {
    ical::Ptr root(icalparser_parse_string(text.c_str()));
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return nullptr;
    return root;
}

std::string utc_stamp(const core::DateTime& dt) {
    return core::format_datetime(dt, "%Y%m%dT%H%M%SZ");
}

// One resource on the server; several VEVENTs of one UID (a series and its exceptions)
// share it, so that each sees the ETag of the last write.
struct Resource {
    std::string url;
    std::string etag;
    std::string text;
    int writing = 0;  // writes sent and not yet read back: the next one waits for them
};

// --- the session shared by the handles of one connection ------------------------------

struct Session {
    explicit Session(CaldavOptions o) : http(std::move(o)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Http http;
    std::optional<Url> base;

    // A write on its way: `answer` reads the server's answer into the handle and throws the
    // appointment's failure; `done` gets the outcome once it is read.
    struct Write {
        Http::JobPtr job;
        std::shared_ptr<Resource> resource;
        std::function<void(Response&)> answer;
        Appointment::Done done;
    };
    // Bounded: past twice the connections the caller waits for answers, so that a large
    // run holds a few requests, not all of them.
    static constexpr std::size_t WINDOW = 2 * Http::MAX_CONNECTIONS;

    void queue(Request req, const std::shared_ptr<Resource>& resource, std::function<void(Response&)> answer,
               Appointment::Done done) {
        http.run_until([&] { return http.pending() < WINDOW; });
        ++resource->writing;
        writes_.push_back(Write{http.start(std::move(req)), resource, std::move(answer), std::move(done)});
        http.poke();
        collect();
    }

    // A failure found before anything was sent.
    static void tell(const Appointment::Done& done, std::exception_ptr failure) {
        if (!done) return;
        try {
            done(std::move(failure));
        } catch (const std::exception& e) {
            core::diag(std::string("[CalDAV] ") + e.what());
        }
    }

    // The resource's earlier writes are answered and read: a change goes out only on top of
    // the version the previous one left (a create and then its update).
    void wait_for(const Resource& resource) {
        while (resource.writing > 0) {
            http.run_until([&] {
                return std::any_of(writes_.begin(), writes_.end(), [&](const Write& w) {
                    return w.job->done && w.resource.get() == &resource;
                });
            });
            collect();
        }
    }

    // Before a read: every write is answered, so the server is read as it now is.
    void drain() {
        while (!writes_.empty()) {
            http.run_until([&] { return std::all_of(writes_.begin(), writes_.end(),
                                                    [](const Write& w) { return w.job->done; }); });
            collect();
        }
    }



    Response request(const std::string& method, const std::string& url,
                     std::vector<std::string> headers = {}, const std::string& body = {},
                     std::size_t cap = 0, bool repeatable = true, bool follow = false) {
        if (cap == 0) cap = http.options().max_multistatus_bytes;
        Response r = http.send(method, url, headers, body, cap, repeatable, follow);
        if (r.status == 401) fail_status(r, url);
        return r;
    }

    std::vector<DavEntry> propfind(const std::string& url, int depth, const std::string& props,
                                   bool follow = false, std::string* final_url = nullptr) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop>" +
            props + "</D:prop></D:propfind>";
        Response r = request("PROPFIND", url,
                             {"Depth: " + std::to_string(depth),
                              "Content-Type: application/xml; charset=utf-8"},
                             body, 0, true, follow);
        if (r.status != 207) fail_status(r, url);
        if (final_url) *final_url = r.effective_url.empty() ? url : r.effective_url;
        return parse_multistatus(r.body, url);
    }

    // The calendar home found by discovery; empty when the URL names one calendar.
    std::string home;

    // The home's calendars (display name, URL), listed once per connection.
    const std::vector<std::pair<std::string, std::string>>& home_calendars() {
        if (!calendars_) {
            std::vector<std::pair<std::string, std::string>> found;
            const Url at = *parse_url(home);
            for (const auto& e : propfind(home, 1, "<D:resourcetype/><D:displayname/>"))
                if (e.is_calendar) found.emplace_back(e.displayname, with_slash(resolve(at, e.href)));
            calendars_ = std::move(found);
        }
        return *calendars_;
    }

    // The one calendar of the home with this display name; two of them cannot be told apart.
    std::optional<std::string> calendar_named(const std::string& display) {
        std::vector<std::string> urls;
        for (const auto& [name, url] : home_calendars())
            if (name == display) urls.push_back(url);
        if (urls.size() > 1) {
            std::string list;
            for (const auto& u : urls) list += "\n" + redact_url(u);
            throw OutlookError("表示名「" + display + "」のカレンダーが " + std::to_string(urls.size()) +
                               " つあり、どれを使うか決められないため中止しました。使うカレンダーの URL を calendar_store"
                               "（または --store）に書いてください:" + list);
        }
        if (urls.empty()) return std::nullopt;
        return urls.front();
    }

    // Creates a calendar collection named `display` under the home.
    std::string make_calendar(const std::string& display) {
        std::string slug = core::new_uuid4();
        if (slug.empty()) throw OutlookError("予定表の識別子を作れません");
        const std::string url = with_slash(home) + slug + "/";
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
            "<D:displayname>" +
            xml_escape(display) +
            "</D:displayname><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
            "</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>";
        Response r = request("MKCALENDAR", url, {"Content-Type: application/xml; charset=utf-8"}, body,
                             MAX_OBJECT_BYTES, false);
        if (r.status != 201 && r.status != 200) fail_status(r, url);
        if (calendars_) calendars_->emplace_back(display, url);
        return url;
    }

  private:
    // Reads the answers that came; an answer may need a request of its own (a conflict's
    // fresh copy), which does not come back here.
    void collect() {
        if (collecting_) return;
        collecting_ = true;
        for (auto it = writes_.begin(); it != writes_.end();) {
            if (!it->job->done) {
                ++it;
                continue;
            }
            Write w = std::move(*it);
            it = writes_.erase(it);
            std::exception_ptr failure = w.job->error;
            if (!failure) {
                try {
                    w.answer(w.job->r);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            --w.resource->writing;
            tell(w.done, failure);
        }
        collecting_ = false;
    }

    std::optional<std::vector<std::pair<std::string, std::string>>> calendars_;
    std::deque<Write> writes_;
    bool collecting_ = false;
};

// A calendar collection. The default calendar's URL stays empty until something is written
// into it: looking at a server (listing its calendars, an import) creates nothing there.
struct Collection {
    std::string url;
    std::string display;  // the display name it is made with
    std::string ensure(Session& s) {
        if (url.empty()) url = s.make_calendar(display);
        return url;
    }
};


// --- appointment ----------------------------------------------------------------------

class DavAppointment : public ical::EventAppointment {
  public:
    DavAppointment(std::shared_ptr<Session> session, std::shared_ptr<Collection> collection, std::string uid)
        : session_(std::move(session)),
          resource_(std::make_shared<Resource>()),
          collection_(std::move(collection)),
          uid_(std::move(uid)) {}

    DavAppointment(std::shared_ptr<Session> session, std::shared_ptr<Resource> resource,
                   std::size_t ordinal, icalcomponent* ev)
        : EventAppointment(ical::read_event(ev)),
          session_(std::move(session)),
          resource_(std::move(resource)),
          uid_(ical::uid_of(ev)),
          ordinal_(ordinal) {}

    ~DavAppointment() override {
        // An answer still on its way is read while this handle exists.
        try {
            if (resource_) session_->wait_for(*resource_);
        } catch (...) {
        }
    }
    DavAppointment(const DavAppointment&) = delete;
    DavAppointment& operator=(const DavAppointment&) = delete;

    // A write on its way may still change what the handle holds (a conflict shows the other
    // version): every field waits for its answer.
    std::optional<std::string> Subject() const override { return settled().EventAppointment::Subject(); }
    std::optional<std::string> Body() const override { return settled().EventAppointment::Body(); }
    std::optional<core::DateTime> Start() const override { return settled().EventAppointment::Start(); }
    std::optional<core::DateTime> End() const override { return settled().EventAppointment::End(); }
    bool IsRecurring() const override { return settled().EventAppointment::IsRecurring(); }
    bool AllDayEvent() const override { return settled().EventAppointment::AllDayEvent(); }
    std::optional<std::string> SyncInfoText() const override { return settled().EventAppointment::SyncInfoText(); }
    void SetSubject(const std::string& v) override { settled().EventAppointment::SetSubject(v); }
    void SetBody(const std::string& v) override { settled().EventAppointment::SetBody(v); }
    void SetStart(const core::DateTime& v) override { settled().EventAppointment::SetStart(v); }
    void SetEnd(const core::DateTime& v) override { settled().EventAppointment::SetEnd(v); }
    void SetAllDayEvent(bool v) override { settled().EventAppointment::SetAllDayEvent(v); }
    void SetSyncInfoText(const std::string& v) override { settled().EventAppointment::SetSyncInfoText(v); }

    std::string Identity() const override { return uid_; }
    // Read from the resource when asked: only appointments sharing an ID need it.
    std::optional<core::DateTime> CreationTime() const override {
        session_->wait_for(*resource_);
        if (!stored_) return std::nullopt;
        std::lock_guard lock(ical::mutex());
        ical::Ptr root = parse_object(resource_->text);
        if (!root) return std::nullopt;
        return ical::created_of(find_self(root.get()));
    }

    void Save() override {
        session_->wait_for(*resource_);
        put(saved_text());
        changed_ = 0;
    }

    void SaveThen(Done done) override {
        try {
            session_->wait_for(*resource_);
            std::string text = saved_text();
            std::vector<std::string> headers = put_headers();
            const std::string url = resource_->url;
            session_->queue(Request{"PUT", url, std::move(headers), text, MAX_OBJECT_BYTES, false, false}, resource_,
                            [this, text](Response& r) {
                                took(r, text);
                                changed_ = 0;
                            },
                            std::move(done));
        } catch (...) {
            Session::tell(done, std::current_exception());
        }
    }

    void Delete() override {
        session_->wait_for(*resource_);
        if (const auto rest = remaining_text()) {
            put(*rest);
        } else {
            ensure_etag();
            Response r = session_->request("DELETE", resource_->url, {"If-Match: " + resource_->etag},
                                           {}, MAX_OBJECT_BYTES, false);
            removed(r);
        }
        stored_ = false;
        deleted_ = true;
    }

    void DeleteThen(Done done) override {
        try {
            session_->wait_for(*resource_);
            Request req;
            std::function<void(Response&)> answer;
            if (auto rest = remaining_text()) {
                req = Request{"PUT", resource_->url, put_headers(), *rest, MAX_OBJECT_BYTES, false, false};
                answer = [this, text = std::move(*rest)](Response& r) {
                    took(r, text);
                    stored_ = false;
                    deleted_ = true;
                };
            } else {
                ensure_etag();
                req = Request{"DELETE", resource_->url, {"If-Match: " + resource_->etag}, {}, MAX_OBJECT_BYTES, false, false};
                answer = [this](Response& r) {
                    removed(r);
                    stored_ = false;
                    deleted_ = true;
                };
            }
            session_->queue(std::move(req), resource_, std::move(answer), std::move(done));
        } catch (...) {
            Session::tell(done, std::current_exception());
        }
    }

    void Settle() override { session_->drain(); }

  private:
    const DavAppointment& settled() const {
        session_->wait_for(*resource_);
        return *this;
    }
    DavAppointment& settled() {
        session_->wait_for(*resource_);
        return *this;
    }

    icalcomponent* find_self(icalcomponent* root) const {
        std::size_t seen = 0;
        for (icalcomponent* ev : ical::events_of(root))
            if (ical::uid_of(ev) == uid_ && seen++ == ordinal_) return ev;
        throw OutlookError("予定が見つかりません: " + redact_url(resource_->url));
    }

    // A server that listed the resource without its ETag: learn it, and treat a version
    // other than the one read as somebody else's change.
    void ensure_etag() {
        if (!stored_ || !resource_->etag.empty()) return;
        Response g = session_->request("GET", resource_->url, {}, {}, event_bytes(), true);
        if (g.status == 404) gone();
        if (g.status != 200) fail_status(g, resource_->url);
        if (g.etag.empty())
            throw OutlookError("カレンダーサーバーが予定の版 (ETag) を返さないため、安全に変更できません: " +
                               redact_url(resource_->url));
        if (g.body != resource_->text) conflict();
        resource_->etag = g.etag;
    }

    // The resource's text with this appointment as set, for a PUT.
    std::string saved_text() {
        if (deleted_) throw OutlookError("削除された予定は保存できません");
        if (resource_->url.empty()) resource_->url = collection_->ensure(*session_) + uid_ + ".ics";
        std::lock_guard lock(ical::mutex());
        ical::Ptr root;
        icalcomponent* ev = nullptr;
        const bool update = stored_;
        if (stored_) {
            root = parse_object(resource_->text);
            if (!root) throw OutlookError("予定を読めません: " + redact_url(resource_->url));
            ev = find_self(root.get());
            ical::drop_parse_errors(root.get());
        } else {
            root = ical::new_calendar(uid_, ev);
            changed_ = ical::ALL_SET;
        }
        // Only what was set is rewritten; other clients' properties stay as they were.
        ical::write_event(ev, f_, changed_, update);
        return ical::to_text(root.get());
    }

    // What the resource keeps once this appointment is gone; none when nothing is left.
    std::optional<std::string> remaining_text() {
        if (!stored_) throw OutlookError("予定が見つかりません: " + uid_);
        std::lock_guard lock(ical::mutex());
        ical::Ptr root = parse_object(resource_->text);
        // A series goes with its changed instances: none is left without it.
        if (root && ical::remove_event(root.get(), find_self(root.get())) > 0) {
            ical::drop_parse_errors(root.get());
            return ical::to_text(root.get());
        }
        return std::nullopt;
    }

    std::vector<std::string> put_headers() {
        ensure_etag();
        std::vector<std::string> headers{"Content-Type: text/calendar; charset=utf-8"};
        // A create must not replace somebody's resource; a change must not replace a newer one.
        headers.push_back(stored_ ? "If-Match: " + resource_->etag : "If-None-Match: *");
        return headers;
    }

    void put(const std::string& text) {
        std::vector<std::string> headers = put_headers();
        Response r = session_->request("PUT", resource_->url, headers, text, MAX_OBJECT_BYTES, false);
        took(r, text);
    }

    // The answer to a PUT of `text`.
    void took(const Response& r, const std::string& text) {
        if (r.status == 412) conflict();
        if (r.status == 404 && stored_) gone();
        if (r.status < 200 || r.status >= 300) fail_status(r, resource_->url);
        resource_->text = text;
        resource_->etag = r.etag;
        stored_ = true;
        // Without an ETag (the server changed what it stored) the next change needs a fresh copy.
        if (resource_->etag.empty()) refetch();
    }

    // The answer to a DELETE.
    void removed(const Response& r) {
        if (r.status == 412) conflict();
        if (r.status == 404) gone();
        if (r.status < 200 || r.status >= 300) fail_status(r, resource_->url);
    }

    // Reads the resource again, so that this handle shows the other person's version.
    bool refetch() {
        Response r = session_->request("GET", resource_->url, {}, {}, event_bytes(), true);
        if (r.status == 404) return false;
        if (r.status != 200) fail_status(r, resource_->url);
        resource_->text = r.body;
        resource_->etag = r.etag;
        std::lock_guard lock(ical::mutex());
        ical::Ptr root = parse_object(r.body);
        if (!root) return true;
        std::size_t seen = 0;
        for (icalcomponent* ev : ical::events_of(root.get()))
            if (ical::uid_of(ev) == uid_ && seen++ == ordinal_) f_ = ical::read_event(ev);
        changed_ = 0;
        return true;
    }

    std::size_t event_bytes() const { return session_->http.options().max_event_bytes; }

    [[noreturn]] void conflict() {
        const std::string title = f_.subject;
        try {
            if (!refetch()) gone();
        } catch (const OutlookError&) {
            // The conflict is the news; a failed re-read leaves the next run to reconcile.
        }
        throw OutlookError("ほかの人が先にこの予定を変更したため、上書きしませんでした（次回の実行で反映されます）: " +
                           title);
    }

    [[noreturn]] void gone() {
        stored_ = false;
        deleted_ = true;
        throw OutlookError("予定はほかの人によってサーバーから削除されています: " + f_.subject);
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<Resource> resource_;
    std::shared_ptr<Collection> collection_;  // where a new appointment goes
    std::string uid_;
    std::size_t ordinal_ = 0;
    bool deleted_ = false;
};

// --- item collection ------------------------------------------------------------------

struct Window {
    core::DateTime lower, upper;
};

// The one filter the service builds: "[Start] >= 'mm/dd/yyyy HH:MM' AND [Start] <= '...'".
std::optional<Window> parse_filter(const std::string& filter) {
    int m1, d1, y1, h1, n1, m2, d2, y2, h2, n2;
    char tail = 0;
    if (std::sscanf(filter.c_str(),
                    "[Start] >= '%2d/%2d/%4d %2d:%2d' AND [Start] <= '%2d/%2d/%4d %2d:%2d%c", &m1,
                    &d1, &y1, &h1, &n1, &m2, &d2, &y2, &h2, &n2, &tail) != 11 ||
        tail != '\'')
        return std::nullopt;
    auto lower = core::make_datetime(y1, m1, d1, h1, n1);
    auto upper = core::make_datetime(y2, m2, d2, h2, n2);
    if (!lower || !upper) return std::nullopt;
    return Window{*lower, *upper};
}

// A listed item the backend refuses to touch: its texts throw, so the run counts it as
// unreadable instead of treating it as absent.
class RefusedAppointment : public Appointment {
  public:
    explicit RefusedAppointment(std::string why) : why_(std::move(why)) {}
    std::optional<std::string> Subject() const override { throw OutlookError(why_); }
    std::optional<std::string> Body() const override { throw OutlookError(why_); }
    std::optional<core::DateTime> Start() const override { return std::nullopt; }
    std::optional<core::DateTime> End() const override { return std::nullopt; }
    void SetSubject(const std::string&) override { throw OutlookError(why_); }
    void SetBody(const std::string&) override { throw OutlookError(why_); }
    void SetStart(const core::DateTime&) override { throw OutlookError(why_); }
    void SetEnd(const core::DateTime&) override { throw OutlookError(why_); }
    void Save() override { throw OutlookError(why_); }
    void Delete() override { throw OutlookError(why_); }

  private:
    std::string why_;
};

class DavItems : public Items {
  public:
    DavItems(std::shared_ptr<Session> session, std::shared_ptr<Collection> collection,
             std::optional<Window> window = std::nullopt, bool sorted = false)
        : session_(std::move(session)),
          collection_(std::move(collection)),
          window_(std::move(window)),
          sorted_(sorted) {}

    void SetIncludeRecurrences(bool) override {}

    // Sorting waits for the load, so that a sorted and restricted view costs one query.
    void Sort(const std::string& key) override {
        if (key != "[Start]") throw OutlookError("この項目では並べ替えられません: " + key);
        sorted_ = true;
        if (loaded_) sort();
    }

    std::shared_ptr<Items> Restrict(const std::string& filter) override {
        const auto window = parse_filter(filter);
        if (!window) throw OutlookError("条件を解釈できません: " + filter);
        return std::make_shared<DavItems>(session_, collection_, window, sorted_);
    }

    std::shared_ptr<Appointment> Add(int item_type) override {
        if (item_type != OL_APPOINTMENT_ITEM)
            throw OutlookError("予定表に追加できない種類です: " + std::to_string(item_type));
        std::string uid = core::new_uuid4();
        if (uid.empty()) throw OutlookError("予定の識別子を作れません");
        return std::make_shared<DavAppointment>(session_, collection_, std::move(uid));
    }

    std::size_t Count() override {
        load();
        return items_.size();
    }

    std::shared_ptr<Appointment> Item(std::size_t index) override {
        load();
        if (index >= items_.size())
            throw OutlookError("項目の番号が範囲外です: " + std::to_string(index));
        return items_[index];
    }

  private:
    static std::string query(const std::optional<Window>& window) {
        std::string range;
        if (window) {
            // Floating times have no zone on the server either: a day of slack on each side,
            // the exact bounds are applied here.
            range = "<C:time-range start=\"" +
                    utc_stamp(core::add_seconds(window->lower, -86400)) + "\" end=\"" +
                    utc_stamp(core::add_seconds(window->upper, 86400)) + "\"/>";
        }
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
               "<D:prop><D:getetag/><C:calendar-data/></D:prop>"
               "<C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">" +
               range + "</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>";
    }

    Response report(bool with_range, bool with_data = true) {
        std::string q = query(with_range ? window_ : std::nullopt);
        if (!with_data) q = replace_first(q, "<C:calendar-data/>", "");
        return session_->request("REPORT", collection_->url,
                                 {"Depth: 1", "Content-Type: application/xml; charset=utf-8"}, q);
    }

    static std::string replace_first(std::string s, const std::string& from, const std::string& to) {
        if (const auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    }

    // The appointments and their texts. When they do not fit into one reply (attachments),
    // the listing names them and each is fetched on its own.
    std::vector<DavEntry> listing() {
        try {
            Response r = report(window_.has_value());
            // A server that refuses the time range is asked for everything.
            if (r.status != 207 && window_ && r.status != 404) r = report(false);
            if (r.status != 207) fail_status(r, collection_->url);
            return parse_multistatus(r.body, collection_->url);
        } catch (const TooLarge&) {
        }
        Response r = report(window_.has_value(), false);
        if (r.status != 207 && window_ && r.status != 404) r = report(false, false);
        if (r.status != 207) fail_status(r, collection_->url);
        std::vector<DavEntry> entries = parse_multistatus(r.body, collection_->url);
        r = Response();
        const Url base = *parse_url(collection_->url);
        const std::size_t cap = session_->http.options().max_event_bytes;
        for (DavEntry& e : entries) {
            const std::string url = resolve(base, e.href);
            if (e.href.empty() || with_slash(url) == with_slash(collection_->url)) continue;
            try {
                Response g = session_->request("GET", url, {}, {}, cap, true);
                if (g.status == 404) continue;  // deleted meanwhile
                if (g.status != 200) fail_status(g, url);
                e.calendar_data = std::move(g.body);
                if (!g.etag.empty()) e.etag = g.etag;
            } catch (const TooLarge&) {
                e.unreadable = "予定が大きすぎて読み込めません（上限 " + std::to_string(cap / 1024 / 1024) +
                               " MiB）: " + e.href;
            } catch (const StatusError& err) {
                e.unreadable = err.what();
            }
        }
        return entries;
    }

    void load() {
        if (loaded_) return;
        session_->drain();  // the server as this run's writes left it
        loaded_ = collection_->url.empty();  // a calendar not made yet holds nothing
        if (loaded_) return;
        const Url base = *parse_url(collection_->url);
        const auto unreadable = [&](const std::string& why) {
            core::diag("[CalDAV] " + why);
            items_.push_back(std::make_shared<ical::Unreadable>(why));
        };
        const std::size_t cap = session_->http.options().max_event_bytes;
        for (DavEntry& e : listing()) {
            if (!e.unreadable.empty()) {
                unreadable(e.unreadable);
                continue;
            }
            if (e.calendar_data.size() > cap) {
                unreadable("予定が大きすぎて読み込めません（上限 " + std::to_string(cap / 1024 / 1024) +
                           " MiB）: " + e.href);
                continue;
            }
            if (e.calendar_data.empty()) continue;
            auto res = std::make_shared<Resource>();
            // Changes go only where the listing may lead them: inside this calendar, under
            // a version that fits in a request header. Anything else counts as unreadable.
            const auto url = member_url(collection_->url, e.href);
            if (!url || (!e.etag.empty() && !is_etag(e.etag))) {
                items_.push_back(std::make_shared<RefusedAppointment>(
                    !url ? "カレンダーの外を指す予定の URL を受け付けません: " + redact_url(resolve(base, e.href))
                         : "カレンダーサーバーが正しくない版 (ETag) を返しました: " + redact_url(resolve(base, e.href))));
                continue;
            }
            res->url = *url;
            res->etag = e.etag;
            res->text = std::move(e.calendar_data);
            // The fields are read without the attachments: the resource's text is their one copy.
            std::lock_guard lock(ical::mutex());
            ical::Ptr root = parse_object(ical::without_attachments(res->text));
            if (!root) {
                if (ical::mentions_managed_tag(res->text))
                    unreadable("予定を iCalendar として読み込めません: " + e.href);
                else
                    core::diag("[CalDAV] 読めない予定を読み飛ばしました: " + e.href);
                continue;
            }
            std::vector<std::pair<std::string, std::size_t>> seen;
            for (icalcomponent* ev : ical::events_of(root.get())) {
                const std::string uid = ical::uid_of(ev);
                std::size_t ordinal = 0;
                for (auto& [u, n] : seen)
                    if (u == uid) ordinal = ++n;
                if (ordinal == 0) seen.emplace_back(uid, 0);
                if (ical::is_listed_instance(root.get(), ev)) continue;
                auto a = std::make_shared<DavAppointment>(session_, res, ordinal, ev);
                const auto s = a->Start();
                if (!s) {
                    const auto id = core::extract_id(a->Body());
                    if (id && !id->empty()) unreadable("予定の開始日時（DTSTART）を読み取れません: " + e.href);
                    else items_.push_back(std::move(a));
                    continue;
                }
                if (window_ && !(window_->lower.wall <= s->wall && s->wall <= window_->upper.wall))
                    continue;
                items_.push_back(std::move(a));
            }
        }
        loaded_ = true;
        if (sorted_) sort();
    }

    void sort() {
        std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
            const auto sa = ical::start_for_order(*a), sb = ical::start_for_order(*b);
            if (!sb) return sa.has_value();
            return sa && sa->wall < sb->wall;
        });
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<Collection> collection_;
    std::optional<Window> window_;
    bool sorted_ = false;
    bool loaded_ = false;
    std::vector<std::shared_ptr<Appointment>> items_;
};

// --- folders --------------------------------------------------------------------------

std::string sub_prefix() {
    return std::string(DEFAULT_CALENDAR_NAME) + " / ";
}

class DavFolder : public Folder {
  public:
    // `subs`: the default calendar of a home, whose sub-calendars are its siblings there.
    DavFolder(std::shared_ptr<Session> session, std::shared_ptr<Collection> collection, std::string name,
              bool subs = false)
        : session_(std::move(session)), collection_(std::move(collection)), name_(std::move(name)), subs_(subs) {}

    std::string Name() override { return name_; }

    std::vector<std::shared_ptr<Folder>> Folders() override {
        std::vector<std::shared_ptr<Folder>> out;
        if (!subs_) return out;
        std::vector<std::string> names;
        for (const auto& [display, url] : session_->home_calendars())
            if (display.starts_with(sub_prefix())) names.push_back(display);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const auto& display : names) {
            auto c = std::make_shared<Collection>(Collection{*session_->calendar_named(display), display});
            out.push_back(std::make_shared<DavFolder>(session_, std::move(c), display.substr(sub_prefix().size())));
        }
        return out;
    }

    std::shared_ptr<Folder> AddFolder(const std::string& name, int type) override {
        if (type != OL_FOLDER_CALENDAR)
            throw OutlookError("予定表以外のフォルダーは作れません: " + std::to_string(type));
        if (!subs_)
            throw OutlookError("この URL は予定表 1 つを指しているため、予定表を追加できません");
        if (!is_safe_folder_name(name))
            throw OutlookError("フォルダー名に使えない文字が含まれています: " + name);
        for (const auto& f : Folders())
            if (f->Name() == name) throw OutlookError("同じ名前の予定表が既にあります: " + name);
        // A sub-calendar is made under its default calendar, which is made first if need be.
        collection_->ensure(*session_);
        auto c = std::make_shared<Collection>(Collection{{}, sub_prefix() + name});
        c->ensure(*session_);
        return std::make_shared<DavFolder>(session_, std::move(c), name);
    }

    std::shared_ptr<Items> GetItems() override {
        return std::make_shared<DavItems>(session_, collection_);
    }

  private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Collection> collection_;
    std::string name_;
    bool subs_ = false;
};

class DavNamespace : public Namespace {
  public:
    explicit DavNamespace(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    std::shared_ptr<Folder> GetDefaultFolder(int folder_type) override {
        if (folder_type != OL_FOLDER_CALENDAR)
            throw OutlookError("この種類のフォルダーはありません: " + std::to_string(folder_type));
        if (default_) return default_;
        const std::string start = session_->http.options().url;
        const auto url = parse_url(start);
        if (!url) throw OutlookError("カレンダーサーバーの URL が正しくありません: " + redact_url(start));
        session_->base = url;
        const std::string name(DEFAULT_CALENDAR_NAME);

        std::string home;
        std::string where = origin(*url) + url->path;
        std::vector<DavEntry> self;
        if (url->path == "/") {
            // Only the server is named: the well-known address leads to the principal.
            try {
                self = session_->propfind(origin(*url) + "/.well-known/caldav", 0, props(), true,
                                          &where);
                where = resolve(*url, where);
            } catch (const StatusError&) {
                self.clear();  // no well-known address: ask the server's root itself
            }
        }
        if (self.empty()) self = session_->propfind(where, 0, props());
        if (self.empty()) throw OutlookError("カレンダーサーバーの応答が空です: " + redact_url(where));
        const DavEntry& top = self.front();
        if (top.is_calendar) {
            const std::string shown = top.displayname.empty() ? name : top.displayname;
            default_ = std::make_shared<DavFolder>(session_, std::make_shared<Collection>(Collection{with_slash(where), shown}),
                                                   shown);
            return default_;
        }
        if (!top.home.empty()) {
            home = resolve(*url, top.home);
        } else if (!top.principal.empty()) {
            const std::string principal = resolve(*url, top.principal);
            const auto p = session_->propfind(principal, 0, "<C:calendar-home-set/>");
            if (!p.empty() && !p.front().home.empty()) home = resolve(*url, p.front().home);
        }
        if (home.empty()) home = where;  // the URL is the home itself
        session_->home = with_slash(home);
        auto c = std::make_shared<Collection>(Collection{session_->calendar_named(name).value_or(""), name});
        default_ = std::make_shared<DavFolder>(session_, std::move(c), name, true);
        return default_;
    }

    std::vector<std::string> Categories() override { return {}; }

  private:
    static std::string props() {
        return "<D:resourcetype/><D:displayname/><D:current-user-principal/>"
               "<C:calendar-home-set/>";
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<Folder> default_;
};

class DavApplication : public Application {
  public:
    explicit DavApplication(CaldavOptions options)
        : session_(std::make_shared<Session>(std::move(options))) {}

    std::shared_ptr<Namespace> GetNamespace(const std::string& type) override {
        if (type != "MAPI") throw OutlookError("この名前空間はありません: " + type);
        if (!ns_) ns_ = std::make_shared<DavNamespace>(session_);
        return ns_;
    }

  private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<Namespace> ns_;
};

std::optional<std::string> setting_text(const core::Settings& s, std::string_view key) {
    auto it = s.find(std::string(key));
    if (it == s.end() || it->is_null()) return std::nullopt;
    // Another type is a mistake to say, not a reason to go on without the value.
    if (!it->is_string())
        throw OutlookError("設定 " + std::string(key) + " の値" +
                           (key == CALDAV_PASSWORD_KEY ? std::string() : " " + it->dump()) +
                           " は文字列ではありません。config.json を確認してください。");
    if (it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
}

core::Settings settings_if_any() {
    std::error_code ec;
    if (!std::filesystem::exists(core::CONFIG_FILE(), ec)) return core::Settings::object();
    try {
        return core::load_all();
    } catch (const std::exception&) {
        return core::Settings::object();
    }
}

}  // namespace

bool is_caldav_url(std::string_view location) {
    const std::string l = lower(location.substr(0, 8));
    return l.starts_with("http://") || l.starts_with("https://");
}

std::optional<std::string> caldav_url() {
    std::u8string chosen;
    try {
        chosen = store_dir().u8string();
    } catch (const OutlookError&) {
        return std::nullopt;  // a wrong calendar_store: opening the store says so
    }
    const std::string dir(chosen.begin(), chosen.end());
    if (is_caldav_url(dir)) return dir;  // --store URL
    const auto s = settings_if_any();
    const auto it = s.find(std::string(STORE_SETTING_KEY));
    if (it != s.end() && it->is_string() && is_caldav_url(it->get<std::string>())) return it->get<std::string>();
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    const auto u = parse_url(url);
    if (!u) {
        const auto at = url.find('@');
        return at == std::string_view::npos ? std::string(url) : "(URL)";
    }
    return origin(*u) + u->path;
}

bool can_remember_password() { return credential_store_available(); }

bool remember_password(const std::string& url, const CaldavCredentials& credentials) {
    const auto u = parse_url(url);
    if (!u || credentials.user.empty() || !store_password(origin(*u), credentials.user, credentials.password))
        return false;
    // The user name goes to the settings (it is no secret); the password stays in the store.
    core::Settings s = core::load_all();
    s[std::string(CALDAV_USER_KEY)] = credentials.user;
    core::save_all(s);
    return true;
}

void set_session_credentials(std::optional<CaldavCredentials> credentials) {
    std::lock_guard lock(session_mutex());
    session_credentials() = std::move(credentials);
}

std::optional<CaldavCredentials> find_caldav_credentials(const std::string& url) {
    const char* user = std::getenv(std::string(CALDAV_USER_ENV).c_str());
    const char* password = std::getenv(std::string(CALDAV_PASSWORD_ENV).c_str());
    if (user && *user && password) return CaldavCredentials{user, password};
    if (const auto u = parse_url(url)) {
        if (auto c = from_netrc(host_of(*u))) return c;
    }
    const auto s = settings_if_any();
    const auto su = setting_text(s, CALDAV_USER_KEY);
    const auto sp = setting_text(s, CALDAV_PASSWORD_KEY);
    if (su && sp) {
        core::warn_if_password_exposed(s);
        return CaldavCredentials{*su, *sp};
    }
    // The password the desktop program kept in the system's store for this user.
    if (const auto u = parse_url(url); su && u)
        if (auto stored = stored_password(origin(*u), *su)) return CaldavCredentials{*su, *stored};
    std::lock_guard lock(session_mutex());
    if (session_credentials()) return session_credentials();
    if (su) return CaldavCredentials{*su, ""};
    return std::nullopt;
}

std::shared_ptr<Application> open_caldav(CaldavOptions options) {
    static const bool stats = std::getenv("MIRUKARE_CALDAV_STATS") && std::atexit(print_stats) == 0;
    (void)stats;
    const auto url = parse_url(options.url);
    if (!url)
        throw OutlookError("カレンダーサーバーの URL が正しくありません: " + redact_url(options.url));
    if (url->scheme == "http" && !is_loopback(*url))
        throw OutlookError("暗号化されない http:// はこのコンピューター上のサーバーにだけ使えます。https:// の URL を使ってください: " +
                           redact_url(options.url));
    if (!options.ca_file.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(core::path_from_utf8(options.ca_file), ec))
            throw OutlookError("caldav_ca_file に指定された証明書ファイルがありません: " + options.ca_file);
    }
    return std::make_shared<DavApplication>(std::move(options));
}

std::shared_ptr<Application> open_caldav(const std::string& url) {
    CaldavOptions o;
    o.url = url;
    o.credentials = find_caldav_credentials(url);
    if (auto ca = setting_text(settings_if_any(), CALDAV_CA_FILE_KEY)) o.ca_file = *ca;
    return open_caldav(std::move(o));
}

std::size_t caldav_request_count() {
    return g_requests.load();
}

}  // namespace mirukare::calendar
