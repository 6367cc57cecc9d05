/*
 * Binds a listening socket on the loopback address at a port the system picks, and an acceptor
 * thread starts one worker thread per accepted connection. Each worker splits its byte stream into
 * requests by the blank line and Content-Length, records each one as Seen, gets the reply from the
 * script under the shared mutex, waits the delay outside it and then sends. The mutex guards the
 * recorded requests, the client list, the worker list and the counters of open connections and
 * pending answers. Destruction stops accepting first, then shuts every client socket so that
 * blocked workers return, and then joins them.
 */
#pragma once
// A CalDAV server double on 127.0.0.1 that keeps connections open, answers by script, and
// counts how many connections it had at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mirukare::testing {

// head holds the request line and the headers without the blank line; body is exactly
// Content-Length bytes, and is empty when that header is absent.
struct Seen {
    std::string method, path, head, body;
};

// HTTP/1.1 with keep-alive, one thread per connection. `answer` gets each request and
// returns the whole reply; it runs under the server's lock, `delay` outside it.
class ScriptedServer {
public:
    using Answer = std::function<std::string(const Seen&)>;
    explicit ScriptedServer(Answer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : answer_(std::move(answer)), delay_(delay) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The zeroed address has port 0, so bind takes any free port, and getsockname reads the
        // chosen one back for root().
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 64);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = accept(fd_, nullptr, nullptr);
                // Once the destructor has shut the listening socket, accept fails, or a late
                // connection finds stop_ set; either way the acceptor closes what it got and ends.
                if (c < 0 || stop_) {
                    if (c >= 0) close(c);
                    return;
                }
                // Under the lock, so the counters, clients_ and workers_ never race with the
                // workers or the destructor.
                std::lock_guard lock(m_);
                const int now = ++open_;
                most_open_ = std::max(most_open_, now);
                clients_.push_back(c);
                workers_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    // The acceptor is joined before workers_ is walked because it is the only thread that appends
    // to that list.
    ~ScriptedServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        acceptor_.join();
        {
            std::lock_guard lock(m_);
            // Shutting each client makes its worker's recv return 0, and that worker then closes
            // the socket and removes it from clients_ itself.
            for (int c : clients_) shutdown(c, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string url() const { return root() + "dav/"; }
    std::vector<Seen> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }
    int most_open() {
        std::lock_guard lock(m_);
        return most_open_;
    }
    // The most requests received and not yet answered at one moment.
    int most_busy() {
        std::lock_guard lock(m_);
        return most_busy_;
    }

private:
    void serve(int c) {
        std::string in;
        char buf[8192];
        static const std::regex content("[Cc]ontent-[Ll]ength: *([0-9]+)");
        for (;;) {
            std::size_t end = std::string::npos, length = 0;
            for (;;) {
                end = in.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::smatch m;
                    const std::string head = in.substr(0, end);
                    length = std::regex_search(head, m, content) ? std::stoul(m[1]) : 0;
                    // Stops reading once the header end and the whole body are buffered; any bytes
                    // past them stay in `in` as the start of the next request on this keep-alive
                    // connection.
                    if (in.size() >= end + 4 + length) break;
                }
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                // On peer close, on an error or after the destructor's shutdown, the worker lowers
                // open_, closes its socket and drops it from clients_ under the lock.
                if (n <= 0) {
                    std::lock_guard lock(m_);
                    --open_;
                    close(c);
                    clients_.erase(std::find(clients_.begin(), clients_.end(), c));
                    return;
                }
                in.append(buf, static_cast<std::size_t>(n));
            }
            Seen s;
            s.head = in.substr(0, end);
            s.body = in.substr(end + 4, length);
            in.erase(0, end + 4 + length);
            // The method runs up to the first space and the path up to the second, so "GET /dav/
            // HTTP/1.1" gives GET and /dav/.
            const auto sp1 = s.head.find(' '), sp2 = s.head.find(' ', sp1 + 1);
            s.method = s.head.substr(0, sp1);
            s.path = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string reply;
            {
                std::lock_guard lock(m_);
                seen_.push_back(s);
                reply = answer_(s);
                // busy_ rises after the reply is chosen and falls after the delay, so most_busy
                // counts requests whose delays overlapped across connections.
                most_busy_ = std::max(most_busy_, ++busy_);
            }
            std::this_thread::sleep_for(delay_);
            {
                std::lock_guard lock(m_);
                --busy_;
            }
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            // An answer that says so ends its connection, as a server without keep-alive does.
            if (reply.find("\r\nConnection: close\r\n") != std::string::npos) shutdown(c, SHUT_WR);
        }
    }

    Answer answer_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<std::thread> workers_;
    std::vector<int> clients_;
    std::vector<Seen> seen_;
    int open_ = 0;
    int most_open_ = 0;
    int busy_ = 0;
    int most_busy_ = 0;
};

// Extra headers must each end in \r\n, e.g. reply("200 OK", "abc", "Connection: close\r\n") gives
// "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", which serve's check
// finds, so it shuts its writing side.
inline std::string reply(const std::string& status, const std::string& body = {}, const std::string& extra = {}) {
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace mirukare::testing
