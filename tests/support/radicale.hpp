/*
 * LocalServer holds a port and a child process id. Subclasses write their settings into a
 * temporary directory and call spawn, which starts the process with its output in a log file and
 * polls until a TCP connect to the port succeeds. Stopping sends SIGTERM, waits about five
 * seconds, then sends SIGKILL. Each subclass destructor stops the process before deleting its
 * directory. raw_http issues one libcurl request and collects the status, body and ETag;
 * dav_collections and dav_resources build on it with Depth 1 PROPFIND requests and regex scans of
 * the XML reply.
 */
#pragma once
// The CalDAV servers of the tests (Radicale with basic authentication, Xandikos without):
// 127.0.0.1, a free port, a temporary storage folder; stopped by process id when the
// object goes. Also a small raw HTTP client that plays "another person" on the same server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Passed to posix_spawn so each server inherits the test process's environment.
extern char** environ;

namespace mirukare::testing {

// Written as the password of every user in the Radicale users file, and sent by raw_http whenever
// a user name is given.
inline constexpr const char* RADICALE_PASSWORD = "s3cret-パス";

// A server process of the tests on 127.0.0.1 with a free port: started with its command
// line, waited for until it accepts connections, stopped by its process id.
class LocalServer {
public:
    // The port is chosen before any process starts, because subclasses write port_ into the
    // server's configuration or command line.
    LocalServer() : port_(free_port()) {}
    // The base destructor runs after the subclass's, so subclasses call stop themselves before
    // removing the storage that the process uses.
    virtual ~LocalServer() { stop(); }
    // A copy would hold the same pid, and both objects would signal and reap one process.
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Does nothing when no process runs. After SIGTERM it polls up to 50 times, 100 ms apart
    // (about five seconds), then sends SIGKILL and waits blocking so the child is always reaped.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
    // before the socket is closed.
    static int free_port() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(s);
            throw std::runtime_error("no free port");
        }
        close(s);
        // sin_port is in network byte order.
        return ntohs(a.sin_port);
    }

protected:
    // Output goes to `log`; `what` names the server in errors.
    void spawn(std::vector<std::string> args, const std::string& log, const std::string& what) {
        // stdin reads /dev/null and stdout appends to the log, which is created with mode 0600
        // when missing. stderr is duplicated onto stdout, so both streams land in the same log.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // argv points into the strings of args, which stays alive until posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be a full path such as
        // /usr/bin/python3.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = 0;
            throw std::runtime_error(what + " could not be started");
        }
        // Readiness means a successful connect, tried every 100 ms for up to 60 seconds. If the
        // child exits first, its pid is cleared and the error points at the log; on timeout the
        // child is stopped.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!accepts()) {
            int status = 0;
            // WNOHANG checks for and reaps an exited child without blocking.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                throw std::runtime_error(what + " ended at start: see " + log);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error(what + " did not answer in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // mkdtemp replaces the XXXXXX in place and creates the directory, so the returned path already
    // exists.
    static std::filesystem::path temp_dir(const char* prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        return tmpl;
    }

    // Protected so that subclasses can write it into their configuration and command line.
    int port_ = 0;

private:
    // A refused connect means nothing listens yet; the probe socket is closed either way.
    bool accepts() const {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    // 0 means no process; running() tests for a positive pid.
    pid_t pid_ = 0;
};

// Radicale with basic authentication and a temporary storage folder.
class Radicale : public LocalServer {
public:
    // Users user01 .. user<users>, all with RADICALE_PASSWORD.
    explicit Radicale(int users = 40) : dir_(temp_dir("mirukare-radicale")) {
        {
            // Plain htpasswd lines of the form user:password. The inner block closes the file
            // before the server starts, so the server reads it complete.
            std::ofstream pw(dir_ / "users");
            for (int i = 1; i <= users; ++i) pw << user(i) << ":" << RADICALE_PASSWORD << "\n";
        }
        start();
    }
    // Removal errors go into ec and are ignored, so the destructor never throws.
    ~Radicale() override {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // %02d pads to at least two digits: user(3) is "user03", user(123) is "user123".
    static std::string user(int i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "user%02d", i);
        return buf;
    }

    // Starts the server again on the same port and storage.
    void start() {
        {
            // Rewritten on every start with the same port and paths, so a restart after stop keeps
            // the same address and stored data.
            std::ofstream cfg(dir_ / "config");
            cfg << "[server]\nhosts = 127.0.0.1:" << port_ << "\n"
                << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << (dir_ / "users").string()
                << "\nhtpasswd_encryption = plain\n"
                << "[storage]\nfilesystem_folder = " << (dir_ / "collections").string() << "\n"
                << "[logging]\nlevel = warning\n";
        }
        // Radicale runs as a Python module under the interpreter at a fixed path.
        spawn({"/usr/bin/python3", "-m", "radicale", "--config", (dir_ / "config").string()},
              (dir_ / "log").string(), "radicale");
    }

private:
    std::filesystem::path dir_;
};

// Xandikos without authentication: one principal, its calendar home at /user/calendars/.
class Xandikos : public LocalServer {
public:
    Xandikos() : dir_(temp_dir("mirukare-xandikos")) { start(); }
    ~Xandikos() override {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Relative to base(): base() + HOME is the URL of the principal's calendar home.
    static constexpr const char* HOME = "user/calendars/";

    void start() {
        // Data lives under the temporary directory; the server listens on loopback at port_.
        spawn({"/usr/bin/python3", "/usr/bin/xandikos", "-d", (dir_ / "data").string(), "--defaults", "-l",
               "127.0.0.1", "-p", std::to_string(port_)},
              (dir_ / "log").string(), "xandikos");
    }

private:
    std::filesystem::path dir_;
};

// status stays 0 when the request fails before a response arrives, and etag stays empty when no
// ETag header came back.
struct RawResponse {
    long status = 0;
    std::string body;
    std::string etag;
};

// One request as another client would send it.
inline RawResponse raw_http(const std::string& method, const std::string& url, const std::string& user,
                            const std::string& body = "", std::vector<std::string> headers = {}) {
    RawResponse r;
    CURL* h = curl_easy_init();
    curl_slist* list = nullptr;
    // With no headers the list stays null, and libcurl then sends only its own headers.
    for (auto& line : headers) list = curl_slist_append(list, line.c_str());
    // The unary plus turns each captureless lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs for C callbacks.
    auto on_body = +[](char* d, size_t s, size_t n, void* u) {
        static_cast<RawResponse*>(u)->body.append(d, s * n);
        return s * n;
    };
    auto on_header = +[](char* d, size_t s, size_t n, void* u) {
        std::string line(d, s * n);
        // Only the "ETag:" and "etag:" spellings match. The value is trimmed of leading spaces and
        // trailing spaces, CR and LF, so 'ETag: "abc"\r\n' gives '"abc"'.
        if (line.size() > 5 && (line.rfind("ETag:", 0) == 0 || line.rfind("etag:", 0) == 0)) {
            std::string v = line.substr(5);
            v.erase(0, v.find_first_not_of(" "));
            v.erase(v.find_last_not_of(" \r\n") + 1);
            static_cast<RawResponse*>(u)->etag = v;
        }
        return s * n;
    };
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A PUT with an empty body still sends a zero-length body. libcurl reads the body from
    // body.data() during perform, so body must stay alive until then.
    if (!body.empty() || method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (!user.empty()) {  // none for a server without authentication
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, RADICALE_PASSWORD);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    // The status is read only after a complete transfer; otherwise it stays 0.
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
}

// The calendars of a home: display name and href.
inline std::vector<std::pair<std::string, std::string>> dav_collections(const std::string& home, const std::string& user) {
    // Depth 1 lists the home and its direct children, asking only for display names.
    const auto r = raw_http("PROPFIND", home, user,
                            "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><displayname/></prop></propfind>",
                            {"Depth: 1", "Content-Type: application/xml"});
    std::vector<std::pair<std::string, std::string>> out;
    // Each pattern accepts any namespace prefix, and the lazy match keeps each response element
    // separate. Blocks lacking either an href or a displayname are skipped.
    static const std::regex resp(R"(<(?:\w+:)?response>[\s\S]*?</(?:\w+:)?response>)");
    static const std::regex href(R"(<(?:\w+:)?href>([^<]*)<)");
    static const std::regex name(R"(<(?:\w+:)?displayname>([^<]*)<)");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), resp), end; it != end; ++it) {
        const std::string block = it->str();
        std::smatch h, n;
        // Pairs are stored as (display name, href).
        if (std::regex_search(block, h, href) && std::regex_search(block, n, name)) out.emplace_back(n[1], h[1]);
    }
    return out;
}

// The URL of the calendar of a home with the display name, or empty; `base` ends in "/".
inline std::string dav_collection(const std::string& base, const std::string& home, const std::string& user,
                                  const std::string& display = "予定表") {
    for (const auto& [n, h] : dav_collections(home, user))
        if (n == display) return base + h.substr(1);
    return {};
}

// Each resource of a collection: its URL and what a GET gives.
inline std::vector<std::pair<std::string, RawResponse>> dav_resources(const std::string& base, const std::string& coll,
                                                                      const std::string& user) {
    const auto list = raw_http("PROPFIND", coll, user,
                               "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                               {"Depth: 1", "Content-Type: application/xml"});
    // Only hrefs ending in .ics match, so the collection's own entry is left out.
    static const std::regex href(R"(<(?:\w+:)?href>([^<]*\.ics)<)");
    std::vector<std::pair<std::string, RawResponse>> out;
    for (std::sregex_iterator it(list.body.begin(), list.body.end(), href), end; it != end; ++it) {
        const std::string url = base + (*it)[1].str().substr(1);
        // One GET per resource, so each entry carries that resource's body and ETag.
        out.emplace_back(url, raw_http("GET", url, user));
    }
    return out;
}

}  // namespace mirukare::testing
