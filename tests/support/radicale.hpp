#pragma once
// A Radicale CalDAV server for the tests: 127.0.0.1, a free port, a temporary storage
// folder and basic authentication; stopped by its process id when the object goes.
// Also a small raw HTTP client that plays "another person" on the same server.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mirukare::testing {

inline constexpr const char* RADICALE_PASSWORD = "s3cret-パス";

class Radicale {
public:
    // Users user01 .. user<users>, all with RADICALE_PASSWORD.
    explicit Radicale(int users = 40) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirukare-radicale-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        {
            std::ofstream pw(dir_ / "users");
            for (int i = 1; i <= users; ++i) pw << user(i) << ":" << RADICALE_PASSWORD << "\n";
        }
        port_ = free_port();
        start();
    }
    ~Radicale() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Radicale(const Radicale&) = delete;
    Radicale& operator=(const Radicale&) = delete;

    static std::string user(int i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "user%02d", i);
        return buf;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Starts the server again on the same port and storage.
    void start() {
        {
            std::ofstream cfg(dir_ / "config");
            cfg << "[server]\nhosts = 127.0.0.1:" << port_ << "\n"
                << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << (dir_ / "users").string()
                << "\nhtpasswd_encryption = plain\n"
                << "[storage]\nfilesystem_folder = " << (dir_ / "collections").string() << "\n"
                << "[logging]\nlevel = warning\n";
        }
        const std::string config = (dir_ / "config").string();
        const std::string log = (dir_ / "log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{"/usr/bin/python3", "-m", "radicale", "--config", config};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = 0;
            throw std::runtime_error("radicale could not be started");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!accepts()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                throw std::runtime_error("radicale ended at start: see " + log);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("radicale did not answer in time");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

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
        return ntohs(a.sin_port);
    }

private:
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

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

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
    for (auto& line : headers) list = curl_slist_append(list, line.c_str());
    auto on_body = +[](char* d, size_t s, size_t n, void* u) {
        static_cast<RawResponse*>(u)->body.append(d, s * n);
        return s * n;
    };
    auto on_header = +[](char* d, size_t s, size_t n, void* u) {
        std::string line(d, s * n);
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
    if (!body.empty() || method == "PUT") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, RADICALE_PASSWORD);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return r;
}

}  // namespace mirukare::testing
